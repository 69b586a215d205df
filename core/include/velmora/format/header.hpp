// The parsed header of a file, assembled in a fixed order of checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/format/fields.hpp"
#include "velmora/format/identification.hpp"
#include "velmora/format/signal.hpp"

namespace velmora {

// Thread rules: a plain value, immutable once an open file holds it; read it from any thread.
struct EdfHeader {
    std::string version;
    std::string patient_id;
    std::string recording_id;
    MaybeDateTime start_datetime;
    std::uint64_t header_bytes = 0;
    std::int64_t num_records = 0;  // negative only while not recovered
    double record_duration = 0;
    std::uint64_t num_signals = 0;
    EdfVariant variant = EdfVariant::Edf;
    std::vector<SignalHeader> signals;
    PatientInfo patient;
    RecordingInfo recording;
    std::vector<std::string> warnings;

    // `bytes` is the file image from offset 0 (at least the whole header).
    static Result<EdfHeader> parse(Bytes bytes);

    // max(num_records, 0) as unsigned.
    std::uint64_t record_count() const {
        return num_records > 0 ? static_cast<std::uint64_t>(num_records) : 0;
    }
};

}  // namespace velmora
