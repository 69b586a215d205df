// Writing a new file record by record, with annotations: the streaming writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora/format/tal.hpp"
#include "velmora/base/error.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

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
    // written, so a failed call leaves the file as it was.
    Result<void> write_record_with_annotations(std::span<const std::span<const double>> physical,
                                               std::span<const Annotation> annotations);
    // `count` records at once: physical[i] holds count * samples_per_record values of signal i,
    // and annotations (empty, or one list per record) the annotations of each. Queued
    // annotations stay queued. Each record is checked before it is written; records already
    // written when one fails stay counted.
    Result<void> write_records(std::span<const std::span<const double>> physical,
                               std::uint64_t count,
                               std::span<const std::span<const Annotation>> annotations);
    // Queues an annotation for the next record.
    void add_annotation(Annotation annotation);
    // Flushes, patches the record count and closes; later calls do nothing.
    Result<void> finish_in_place();
    // finish_in_place, then the writer is gone.
    static Result<void> finish(EdfWriter writer);

    std::uint64_t records_written() const;
    std::uint64_t annotation_bytes_per_record() const;
    bool finished() const;
    const WriterSpec& spec() const;

    struct State;

  private:
    explicit EdfWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora
