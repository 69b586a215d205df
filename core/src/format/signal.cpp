/*
 * Parses one signal's header out of a block of fixed-width text columns and derives the linear
 * scaling from digital to physical values. SignalFieldReader finds a field at ns × column offset +
 * i × column width, so each column holds the entries of all ns signals one after another; it
 * returns the field as trimmed text or through a parse helper that names the field on failure.
 * SignalHeader::parse reads every field first, then checks the digital and physical ranges, and
 * fills the header only after both pass, so a failure returns no partial header.
 */
#include "velmora/format/signal.hpp"
#include "velmora/base/result.hpp"

#include <cmath>

#include "velmora/format/fields.hpp"

namespace velmora {

namespace {

using Column = FieldSpec;
using namespace signal_field;

class SignalFieldReader {
  public:
    SignalFieldReader(Bytes block, std::uint64_t i, std::uint64_t ns)
        : block_(block), i_(i), ns_(ns) {}

    // The field's trimmed text; a field past the block (or one whose offset overflows) is a
    // truncated header.
    Result<std::string> text(Column c) const {
        // For example, with ns = 3, column offset 10 and width 4, signal 1's field spans bytes 34
        // to 38.
        std::uint64_t a = 0, b = 0, start = 0, end = 0;
        const bool overflow = __builtin_mul_overflow(ns_, c.offset, &a) ||
                              __builtin_mul_overflow(i_, c.width, &b) ||
                              __builtin_add_overflow(a, b, &start);
        if (overflow || __builtin_add_overflow(start, c.width, &end) || end > block_.size()) {
            // A wrapped start would name a misleading byte, so any overflow reports UINT64_MAX
            // instead.
            const std::uint64_t shown = overflow ? UINT64_MAX : start;
            return fail(err::InvalidSignalField{
                i_, "header", render("signal header truncated at byte {}", shown)});
        }
        // Invalid UTF-8 is replaced rather than rejected, so text fields never fail on encoding.
        return std::string(trim_unicode(utf8_lossy(as_chars(block_.subspan(start, c.width)))));
    }

    // Reads the field and parses it; a parse failure names `field` with `what` and the quoted
    // text.
    template <class Parse>
    auto number(Column c, std::string_view field, std::string_view what, Parse parse) const
        -> Result<typename decltype(parse(std::string_view{}))::value_type> {
        VELMORA_TRY_ASSIGN(auto t, text(c));
        if (auto v = parse(t)) return *v;
        return fail(err::InvalidSignalField{i_, field, std::string(what) + quoted(t)});
    }

  private:
    Bytes block_;
    std::uint64_t i_;
    std::uint64_t ns_;
};

}  // namespace

// The gain maps the digital span onto the physical span, and the offset makes digital_min land on
// physical_min. For example, -100..100 over -2048..2047 gives a gain of 200/4095 ≈ 0.0488 and an
// offset of about 0.0244. Widening to double before subtracting keeps a full int32 span from
// overflowing.
Scaling signal_scaling(double physical_min, double physical_max, std::int32_t digital_min,
                       std::int32_t digital_max) {
    const double gain = (physical_max - physical_min) /
                        (static_cast<double>(digital_max) - static_cast<double>(digital_min));
    return {gain, physical_min - static_cast<double>(digital_min) * gain};
}

// Bounds count as degenerate when they differ by no more than 2^-52 of the larger magnitude, and
// equal bounds always do.
bool physical_range_degenerate(double pmin, double pmax) {
    const double m = std::fmax(std::fabs(pmin), std::fabs(pmax));
    return m * 0x1p-52 >= std::fabs(pmin - pmax);
}

// The BDF label only counts when the caller says the file is in the BDF family.
bool is_annotation_label(std::string_view label, bool bdf_family) {
    return label.starts_with(kEdfAnnotationLabel) ||
           (bdf_family && label.starts_with(kBdfAnnotationLabel));
}

Result<SignalHeader> SignalHeader::parse(Bytes block, std::uint64_t i, std::uint64_t ns,
                                         bool bdf_family) {
    const SignalFieldReader r(block, i, ns);
    SignalHeader s;
    auto parse_f64 = [](std::string_view t) { return parse_float(t); };
    auto parse_int32 = [](std::string_view t) { return parse_i32(t); };
    auto parse_u64 = [](std::string_view t) { return parse_unsigned(t); };

    VELMORA_TRY_ASSIGN(auto label, r.text(kLabel));
    VELMORA_TRY_ASSIGN(auto transducer, r.text(kTransducer));
    VELMORA_TRY_ASSIGN(auto dimension, r.text(kDimension));

    VELMORA_TRY_ASSIGN(auto pmin,
                       r.number(kPhysicalMin, "physical_min", "not a valid number: ", parse_f64));
    VELMORA_TRY_ASSIGN(auto pmax,
                       r.number(kPhysicalMax, "physical_max", "not a valid number: ", parse_f64));
    VELMORA_TRY_ASSIGN(auto dmin,
                       r.number(kDigitalMin, "digital_min", "not a valid i32: ", parse_int32));
    VELMORA_TRY_ASSIGN(auto dmax,
                       r.number(kDigitalMax, "digital_max", "not a valid i32: ", parse_int32));

    VELMORA_TRY_ASSIGN(auto prefiltering, r.text(kPrefiltering));
    VELMORA_TRY_ASSIGN(auto samples, r.number(kSamples, "num_samples",
                                              "not a valid unsigned integer: ", parse_u64));
    VELMORA_TRY_ASSIGN(auto reserved, r.text(kReserved));

    // Equal digital bounds are rejected too, which keeps the gain's denominator non-zero.
    if (!(dmin < dmax)) return fail(err::InvalidDigitalRange{i, dmin, dmax});
    if (physical_range_degenerate(pmin, pmax))
        return fail(err::InvalidPhysicalRange{i, pmin, pmax});

    s.label = std::move(label);
    s.transducer = std::move(transducer);
    s.physical_dimension = std::move(dimension);
    s.prefiltering = std::move(prefiltering);
    s.reserved = std::move(reserved);
    s.physical_min = pmin;
    s.physical_max = pmax;
    s.digital_min = dmin;
    s.digital_max = dmax;
    s.samples_per_record = samples;
    // The scaling is computed only after both range checks have passed.
    const Scaling scaling = signal_scaling(pmin, pmax, dmin, dmax);
    s.gain = scaling.gain;
    s.offset = scaling.offset;
    s.is_annotation = is_annotation_label(s.label, bdf_family);
    return s;
}

}  // namespace velmora
