// A rectangular signal group as a records x channels x samples-in-record array of physical
// values, as the file stores it; for EDF files whose channels lie side by side, also where each
// raw 16-bit sample sits in the file, for zero-copy strided views.
//
// Thread rules, StrideInfo: a plain value; copy it freely.
// Thread rules, Proxy3D: immutable; any number of threads may read through one at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "velmora/base/error.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/runtime/samples.hpp"
#include "velmora/views/group.hpp"

namespace velmora {

// Raw sample (r, c, s) is the little-endian int16 at
// base_offset + r * record_stride_bytes + c * channel_stride_bytes + s * sample_stride_bytes.
struct StrideInfo {
    std::uint64_t base_offset = 0;
    std::uint64_t record_stride_bytes = 0;
    std::uint64_t channel_stride_bytes = 0;
    std::uint64_t sample_stride_bytes = 0;
    std::array<std::uint64_t, 3> shape{};
};

class Proxy3D {
  public:
    // InvalidArgument for an open group, and for a group whose members do not all have its
    // samples per record in this file (possible when the record duration is 0, or for a group
    // of another file): record r of such a member is not at samples r * samples_per_record.
    // Indices that are not signals of the file fail on reading, not here.
    static Result<Proxy3D> make(FileRef file, SignalGroup group);

    double sample_rate() const { return *group_.sample_rate; }
    std::uint64_t num_records() const { return num_records_; }
    std::size_t num_channels() const { return group_.indices.size(); }
    std::uint64_t samples_per_record() const { return samples_per_record_; }
    const SignalGroup& group() const { return group_; }
    const FileRef& file() const { return file_; }

    Result<double> get(std::uint64_t record, std::size_t channel, std::uint64_t sample) const;
    // Records [first_record, end_record) x channels [first_channel, end_channel) x all samples,
    // record-major; an empty range on either axis gives an empty result. Channels are read in
    // parallel, each decoded straight into its place in the block.
    Result<Samples<double>> read_physical_block(std::uint64_t first_record,
                                                std::uint64_t end_record, std::size_t first_channel,
                                                std::size_t end_channel) const;
    // The same block into `out`, which holds exactly its nr * nc * samples_per_record values
    // (InvalidArgument otherwise, before anything is written).
    Result<void> read_physical_block_into(std::uint64_t first_record, std::uint64_t end_record,
                                          std::size_t first_channel, std::size_t end_channel,
                                          std::span<double> out) const;
    // Present for EDF-family files when the group's members are consecutive ascending
    // ordinary signals and every record of the file lies inside it.
    std::optional<StrideInfo> stride_info() const;

  private:
    Proxy3D(FileRef file, SignalGroup group, std::uint64_t records, std::uint64_t spr)
        : file_(std::move(file)),
          group_(std::move(group)),
          num_records_(records),
          samples_per_record_(spr) {}

    FileRef file_;
    SignalGroup group_;
    std::uint64_t num_records_ = 0;
    std::uint64_t samples_per_record_ = 0;
};

}  // namespace velmora
