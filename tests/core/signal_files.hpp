// Recordings whose every sample is known: ordinary signals hold a fixed function of (signal,
// flat sample index), so a test can check any read against the formula.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edf_builder.hpp"

namespace edftest {

// Distinct, signed, within the 16-bit range (EDF) or the 24-bit range (BDF).
inline int digital_value(std::size_t signal, std::uint64_t k, bool bdf) {
    int v = static_cast<int>((k * 7919 + signal * 104729) % 60001) - 30000;
    return bdf ? v * 250 + 7 : v;
}

inline std::string sample_bytes(const std::vector<int>& values, bool bdf) {
    ByteVec out;
    for (int v : values) bdf ? put_i24(out, v) : put_i16(out, v);
    return {out.begin(), out.end()};
}

// Records whose ordinary signals hold digital_value(); annotation channels (labels beginning
// "EDF Annotations") hold tals(r), or nothing.
inline ByteVec numbered_file(const Edf& e, std::size_t records,
                             const std::function<std::string(std::size_t)>& tals = {}) {
    return file_bytes(e, records, [&](std::size_t r, std::size_t s) {
        const Sig& sig = e.signals[s];
        if (sig.label.starts_with("EDF Annotations")) return tals ? tals(r) : std::string();
        std::uint64_t spr = std::stoull(sig.samples);
        std::vector<int> values;
        for (std::uint64_t p = 0; p < spr; ++p)
            values.push_back(digital_value(s, r * spr + p, e.bdf));
        return sample_bytes(values, e.bdf);
    });
}

// An annotation channel of `samples` samples per record.
inline Sig annotation_signal(std::string samples = "16") {
    Sig s;
    s.label = "EDF Annotations";
    s.dimension = "";
    s.phys_min = "-1";
    s.phys_max = "1";
    s.samples = std::move(samples);
    return s;
}

// An ordinary signal with digital range -1000..1000 over physical -100..100 (gain 0.1).
inline Sig scaled_signal(std::string label, std::string samples) {
    Sig s;
    s.label = std::move(label);
    s.dig_min = "-1000";
    s.dig_max = "1000";
    s.samples = std::move(samples);
    return s;
}

// An EDF+D recording whose annotation scan takes a while: `records` records of 0.5 s, each
// one sample of a numbered signal and a time-keeping TAL at r seconds (a gap after every
// record), every 1000th record also an annotation "mark {r}".
inline Edf long_scan_header(std::size_t records) {
    Edf e;
    e.reserved = "EDF+D";
    e.num_records = std::to_string(records);
    e.record_duration = "0.5";
    e.signals = {scaled_signal("EEG", "1"), annotation_signal("30")};
    return e;
}
inline ByteVec long_scan_file(std::size_t records) {
    return numbered_file(long_scan_header(records), records, [](std::size_t r) {
        const std::string onset = "+" + std::to_string(r);
        if (r % 1000 != 0) return tal(onset);
        return tal(onset) + tal(onset, {"mark " + std::to_string(r)});
    });
}

}  // namespace edftest
