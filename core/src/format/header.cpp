/*
 * Parses the fixed header and its per-signal block from a byte buffer, stopping at the first
 * error. EdfHeader::parse reads every fixed field through the fields helpers and checks the signal
 * count against the declared header size. Only after that does it parse each signal and the
 * patient and recording identification; the identification parsers append warnings to the header
 * instead of failing.
 */
#include "velmora/format/header.hpp"

#include "velmora/base/arith.hpp"
#include "velmora/base/result.hpp"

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
    VELMORA_TRY_ASSIGN(auto version, read_field(bytes, fixed_field::kVersion));
    VELMORA_TRY_ASSIGN(auto patient_id, read_field(bytes, fixed_field::kPatientId));
    VELMORA_TRY_ASSIGN(auto recording_id, read_field(bytes, fixed_field::kRecordingId));
    VELMORA_TRY_ASSIGN(auto start_date, read_field(bytes, fixed_field::kStartDate));
    VELMORA_TRY_ASSIGN(auto start_time, read_field(bytes, fixed_field::kStartTime));
    VELMORA_TRY_ASSIGN(auto header_bytes,
                       read_usize(bytes, fixed_field::kHeaderBytes.offset,
                                  fixed_field::kHeaderBytes.width, fixed_field::kHeaderBytes.name));
    VELMORA_TRY_ASSIGN(auto reserved, read_field(bytes, fixed_field::kReserved));
    VELMORA_TRY_ASSIGN(auto num_records, read_i64(bytes));
    VELMORA_TRY_ASSIGN(auto record_duration, read_f64(bytes));
    VELMORA_TRY_ASSIGN(auto num_signals,
                       read_usize(bytes, fixed_field::kNumSignals.offset,
                                  fixed_field::kNumSignals.width, fixed_field::kNumSignals.name));

    const std::uint64_t ns = num_signals;
    if (ns == 0) return fail(err::NoSignals{});
    // The computed size goes into `file_size`: that is the field the message shows.
    const std::uint64_t expected = expected_header_bytes(ns);
    // With 3 signals the header must declare exactly 1024 bytes (256 × 4); any other value fails.
    if (header_bytes != expected) return fail(err::HeaderSizeMismatch{header_bytes, expected});
    if (bytes.size() < header_bytes) return fail(err::FileTooSmall{header_bytes, bytes.size()});

    // Detection uses the raw first 8 bytes rather than the trimmed version text, because the BDF
    // signature begins with a non-ASCII byte.
    h.variant = detect_variant(bytes.first(8), reserved);
    // A date or time that does not parse is kept as raw text instead of failing the header.
    h.start_datetime = parse_start_datetime(start_date, start_time);

    // Everything after the fixed header up to header_bytes: 256 × ns bytes shared by the
    // per-signal fields.
    const Bytes block = bytes.subspan(kFixedHeaderBytes, header_bytes - kFixedHeaderBytes);
    const bool bdf_family = is_bdf_family(h.variant);
    // By now the buffer holds header_bytes = 256 × (ns + 1) bytes, so ns is bounded by the buffer
    // size before this allocation.
    h.signals.reserve(ns);
    for (std::uint64_t i = 0; i < ns; ++i) {
        VELMORA_TRY_ASSIGN(auto signal, SignalHeader::parse(block, i, ns, bdf_family));
        h.signals.push_back(std::move(signal));
    }

    h.patient = parse_patient_id(patient_id, h.variant, h.warnings);
    h.recording = parse_recording_id(recording_id, h.variant, h.warnings);

    h.version = std::move(version);
    h.patient_id = std::move(patient_id);
    h.recording_id = std::move(recording_id);
    h.header_bytes = header_bytes;
    // A negative count is stored as read; recover_num_records_from_file_size in record.cpp can
    // replace it later.
    h.num_records = num_records;
    h.record_duration = record_duration;
    h.num_signals = ns;
    return h;
}

}  // namespace velmora
