#include "velmora/format/header.hpp"

#include "velmora/base/arith.hpp"

namespace velmora {

namespace {

// 256 × (ns + 1), saturated: a count this large cannot match any declared header size.
std::uint64_t expected_header_bytes(std::uint64_t num_signals) {
    return saturating_mul(saturating_add(num_signals, 1), kFixedHeaderBytes);
}

}  // namespace

Result<EdfHeader> EdfHeader::parse(Bytes bytes) {
    if (bytes.size() < kFixedHeaderBytes)
        return fail(err::FileTooSmall{kFixedHeaderBytes, bytes.size()});

    EdfHeader h;
    auto version = read_field(bytes, fixed_field::kVersion);
    if (!version) return std::unexpected(std::move(version.error()));
    auto patient_id = read_field(bytes, fixed_field::kPatientId);
    if (!patient_id) return std::unexpected(std::move(patient_id.error()));
    auto recording_id = read_field(bytes, fixed_field::kRecordingId);
    if (!recording_id) return std::unexpected(std::move(recording_id.error()));
    auto start_date = read_field(bytes, fixed_field::kStartDate);
    if (!start_date) return std::unexpected(std::move(start_date.error()));
    auto start_time = read_field(bytes, fixed_field::kStartTime);
    if (!start_time) return std::unexpected(std::move(start_time.error()));
    auto header_bytes = read_usize(bytes, fixed_field::kHeaderBytes.offset,
                                   fixed_field::kHeaderBytes.width, fixed_field::kHeaderBytes.name);
    if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
    auto reserved = read_field(bytes, fixed_field::kReserved);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    auto num_records = read_i64(bytes);
    if (!num_records) return std::unexpected(std::move(num_records.error()));
    auto record_duration = read_f64(bytes);
    if (!record_duration) return std::unexpected(std::move(record_duration.error()));
    auto num_signals = read_usize(bytes, fixed_field::kNumSignals.offset,
                                  fixed_field::kNumSignals.width, fixed_field::kNumSignals.name);
    if (!num_signals) return std::unexpected(std::move(num_signals.error()));

    const std::uint64_t ns = *num_signals;
    if (ns == 0) return fail(err::NoSignals{});
    // The computed size goes into `file_size`: that is the field the message shows.
    const std::uint64_t expected = expected_header_bytes(ns);
    if (*header_bytes != expected) return fail(err::HeaderSizeMismatch{*header_bytes, expected});
    if (bytes.size() < *header_bytes) return fail(err::FileTooSmall{*header_bytes, bytes.size()});

    h.variant = detect_variant(bytes.first(8), *reserved);
    h.start_datetime = parse_start_datetime(*start_date, *start_time);

    const Bytes block = bytes.subspan(kFixedHeaderBytes, *header_bytes - kFixedHeaderBytes);
    const bool bdf_family = is_bdf_family(h.variant);
    h.signals.reserve(ns);
    for (std::uint64_t i = 0; i < ns; ++i) {
        auto signal = SignalHeader::parse(block, i, ns, bdf_family);
        if (!signal) return std::unexpected(std::move(signal.error()));
        h.signals.push_back(std::move(*signal));
    }

    h.patient = parse_patient_id(*patient_id, h.variant, h.warnings);
    h.recording = parse_recording_id(*recording_id, h.variant, h.warnings);

    h.version = std::move(*version);
    h.patient_id = std::move(*patient_id);
    h.recording_id = std::move(*recording_id);
    h.header_bytes = *header_bytes;
    h.num_records = *num_records;
    h.record_duration = *record_duration;
    h.num_signals = ns;
    return h;
}

}  // namespace velmora
