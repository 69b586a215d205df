// Writing a new file record by record, with annotations: the streaming writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/format/tal.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

// The checks of a file description that EdfWriter::create runs before it creates the file:
// callers that write more than the description (write_edf, write_to) run theirs after these and
// still before the file exists.
Result<void> check_writer_spec(const WriterSpec& spec);
// The checks of one annotation: a non-empty text without TAL delimiters, a finite onset and a
// duration that is not infinite. InvalidArgument named "annotations".
Result<void> check_annotation(const Annotation& a);

// Thread rules: one owner; no operation may run concurrently with another on the same writer.
class EdfWriter {
  public:
    // Checks the description, creates (truncates) the file and writes the header with the
    // record count "-1", which finishing replaces.
    static Result<EdfWriter> create(std::string path, WriterSpec spec);

    EdfWriter(EdfWriter&&) noexcept;
    EdfWriter& operator=(EdfWriter&&) noexcept;
    // Finishes an unfinished writer, discarding any error.
    ~EdfWriter();

    // One data record: one sequence of physical values per user signal, and the annotations of
    // this record (queued ones follow them). Every check runs before any byte of the record is
    // written, so a failed call leaves the file as it was. `onset` (seconds from the start, "+D"
    // variants only) places the record after a gap; it must not be earlier than the previous
    // record's onset plus one record duration. Without it a record follows the one before.
    Result<void> write_record_with_annotations(std::span<const std::span<const double>> physical,
                                               std::span<const Annotation> annotations,
                                               std::optional<double> onset = std::nullopt);
    // `count` records at once: physical[i] holds count * samples_per_record values of signal i,
    // annotations (empty, or one list per record) the annotations of each, and onsets (empty, or
    // one per record) their onsets as above. Queued annotations stay queued. Each record is
    // checked before it is written; records already written when one fails stay counted.
    Result<void> write_records(std::span<const std::span<const double>> physical,
                               std::uint64_t count,
                               std::span<const std::span<const Annotation>> annotations,
                               std::span<const double> onsets = {});
    // As write_records, with stored digital values that go to the file unchanged, bit for bit,
    // whatever the digital range says (a copy between files of one sample size, or into a
    // larger one). Each value must fit the sample size.
    Result<void> write_stored_records(std::span<const std::span<const std::int32_t>> digital,
                                      std::uint64_t count,
                                      std::span<const std::span<const Annotation>> annotations,
                                      std::span<const double> onsets = {});
    // Queues an annotation for the next record.
    void add_annotation(Annotation annotation);
    // Flushes, patches the record count and closes; later calls do nothing. After a failed
    // write the count is that of the complete records on disk, and a partial one is cut off.
    Result<void> finish_in_place();
    // finish_in_place, then the writer is gone.
    static Result<void> finish(EdfWriter writer);

    std::uint64_t records_written() const;
    std::uint64_t annotation_bytes_per_record() const;
    bool finished() const;
    const WriterSpec& spec() const;

    struct State;

  private:
    struct Values;
    Result<void> write_values(const Values& values, std::uint64_t count,
                              std::span<const std::span<const Annotation>> annotations,
                              std::span<const double> onsets);
    explicit EdfWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora
