/*
 * Presents a same-rate signal group as a block of records by channels by samples in physical
 * units. make admits only a Rectangular group whose channels all share its samples per record. get
 * reads single samples, read_physical_block allocates a block and read_physical_block_into fills a
 * caller's buffer with one pool item per channel. stride_info describes the raw 16-bit data as
 * strides over the file bytes when the group's layout allows it.
 */
#include "velmora/views/proxy_3d.hpp"
#include "velmora/base/result.hpp"

#include "velmora/base/arith.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/runtime/pool.hpp"

namespace velmora {

// Indices outside the header are skipped by the per-channel check here; the record count is taken
// from the header once and kept.
Result<Proxy3D> Proxy3D::make(FileRef file, SignalGroup group) {
    if (!group.is_rectangular())
        return fail(err::InvalidArgument{
            "group",
            "Proxy3D requires a Rectangular signal group; use signal_groups() to pick a "
            "same-rate group, or build Proxy2D instead"});
    if (!group.samples_per_record)
        throw InternalError("Rectangular group always has samples_per_record");
    if (!group.sample_rate) throw InternalError("Rectangular group always has sample_rate");
    const EdfHeader& h = file->header();
    const std::uint64_t spr = *group.samples_per_record;
    for (std::size_t i : group.indices)
        if (i < h.signals.size() && i < h.num_signals && h.signals[i].samples_per_record != spr)
            return fail(err::InvalidArgument{
                "group", "Proxy3D requires every channel to have the group's samples per record"});
    const std::uint64_t records = h.record_count();
    return Proxy3D(std::move(file), std::move(group), records, spr);
}

// The flat sample index is record * samples_per_record + sample: with 256 per record, record 3
// sample 10 is sample 778.
Result<double> Proxy3D::get(std::uint64_t record, std::size_t channel, std::uint64_t sample) const {
    if (channel >= num_channels()) return fail(err::SignalOutOfRange{channel, num_channels()});
    if (record >= num_records_) return fail(err::RecordOutOfRange{record, num_records_});
    if (sample >= samples_per_record_)
        return fail(err::SampleOutOfRange{sample, samples_per_record_});
    VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file_, group_.indices[channel]));
    return proxy.get_physical(record * samples_per_record_ + sample);
}

namespace {

// Records and channels of a block request, each empty when reversed.
struct BlockShape {
    std::uint64_t records;
    std::size_t channels;
};

}  // namespace

// The block is record-major, then channel, then sample: element (r, c, s) sits at r * row + c *
// spr + s, where row is channels times samples per record. A reversed record or channel range
// yields an empty block, as does a zero samples-per-record count.
Result<Samples<double>> Proxy3D::read_physical_block(std::uint64_t first_record,
                                                     std::uint64_t end_record,
                                                     std::size_t first_channel,
                                                     std::size_t end_channel) const {
    // Only the end of each range is checked, reported as end - 1; a reversed range that ends
    // inside the file passes and reads nothing.
    if (end_record > num_records_) return fail(err::RecordOutOfRange{end_record - 1, num_records_});
    if (end_channel > num_channels())
        return fail(err::SignalOutOfRange{end_channel - 1, num_channels()});
    const BlockShape b{first_record < end_record ? end_record - first_record : 0,
                       first_channel < end_channel ? end_channel - first_channel : 0};
    // A block too large to hold fails its allocation rather than wrapping around.
    const std::uint64_t row = saturating_mul(b.channels, samples_per_record_);
    if (b.records == 0 || row == 0) return Samples<double>{};
    auto block = uninitialized_samples<double>(saturating_mul(b.records, row));  // overwritten
    if (auto ok =
            read_physical_block_into(first_record, end_record, first_channel, end_channel, block);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return block;
}

// Same layout and checks as read_physical_block, but out must hold exactly records times row
// values. With 2 channels of 4 samples per record, row is 8: channel 1's record 0 goes to offsets
// 4 to 7 and record 1 to offsets 12 to 15.
Result<void> Proxy3D::read_physical_block_into(std::uint64_t first_record, std::uint64_t end_record,
                                               std::size_t first_channel, std::size_t end_channel,
                                               std::span<double> out) const {
    if (end_record > num_records_) return fail(err::RecordOutOfRange{end_record - 1, num_records_});
    if (end_channel > num_channels())
        return fail(err::SignalOutOfRange{end_channel - 1, num_channels()});
    const BlockShape b{first_record < end_record ? end_record - first_record : 0,
                       first_channel < end_channel ? end_channel - first_channel : 0};
    const std::uint64_t spr = samples_per_record_;
    const std::uint64_t row = saturating_mul(b.channels, spr);
    if (out.size() != saturating_mul(b.records, row))
        return fail(err::InvalidArgument{"out", "the buffer does not hold the block exactly"});
    if (out.empty()) return {};
    // One pool item per channel; each writes all of its records with a stride of row values.
    return pool::each_sized(b.channels, out.size(), [&](std::size_t j) -> Result<void> {
        VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file_, group_.indices[first_channel + j]));
        // Channel j's records go to offsets j * spr, j * spr + row, ...
        return proxy.read_physical_records(first_record, end_record, out.subspan(j * spr), row);
    });
}

// Gives strides only when samples are 2 bytes and the group's indices are consecutive, in range
// and not annotation channels; since make required one samples-per-record count for all of them,
// their data then lie side by side in each record.
std::optional<StrideInfo> Proxy3D::stride_info() const {
    const EdfHeader& h = file_->header();
    const RecordLayout& layout = file_->layout();
    if (layout.bytes_per_sample != 2) return std::nullopt;
    const auto& idx = group_.indices;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (idx[i] != idx[0] + i) return std::nullopt;
        if (idx[i] >= h.signals.size() || idx[i] >= h.num_signals ||
            idx[i] >= layout.signal_offsets.size())
            return std::nullopt;
        if (h.signals[idx[i]].is_annotation) return std::nullopt;
    }
    // The view describes bytes a caller reads without our fault guard or checks: every record
    // it spans must lie inside the file.
    const std::uint64_t offset_in_record = layout.signal_offsets[idx[0]];
    // The byte of (record r, channel c, sample s) is base_offset + r * record_bytes + c * spr * 2
    // + s * 2; a 1024-byte header and a first channel 512 bytes into its record give base_offset
    // 1536.
    const std::uint64_t span_in_record = idx.size() * samples_per_record_ * 2;
    if (offset_in_record + span_in_record > layout.record_bytes) return std::nullopt;
    // When the data's end cannot be computed or lies past the mapped bytes, no view is given.
    const std::optional<std::uint64_t> data_end =
        checked_mul_add(num_records_, layout.record_bytes, h.header_bytes);
    if (!data_end || *data_end > file_->data().size()) return std::nullopt;

    StrideInfo info;
    info.base_offset = h.header_bytes + offset_in_record;
    info.record_stride_bytes = layout.record_bytes;
    info.channel_stride_bytes = samples_per_record_ * 2;
    info.sample_stride_bytes = 2;
    info.shape = {num_records_, idx.size(), samples_per_record_};
    return info;
}

}  // namespace velmora
