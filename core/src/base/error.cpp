/*
 * Turns each EdfError alternative into text: a one-line human message, a diagnostic dump of the
 * form `Kind { name: value, ... }`, and the bare kind name. message and dump each visit the
 * variant with an Overloaded set of lambdas, one per alternative. dump builds its text through
 * DumpBuilder, whose output follows the order of the calls. kind_name depends on kNames listing
 * the names in the variant's alternative order. The file also builds the fixed-buffer message of
 * AllocationFailure.
 */
#include "velmora/base/error.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "velmora/base/text.hpp"

namespace velmora {

namespace {

// Merges the lambdas into one callable whose operator() overloads are chosen by alternative type,
// so std::visit finds exactly one matching lambda for each alternative held.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Builds the `Kind { name: value, ... }` diagnostic form.
class DumpBuilder {
  public:
    // out_ starts as the kind name, so a builder with no fields finishes as the bare name, e.g.
    // "NoSignals".
    explicit DumpBuilder(std::string_view kind) : out_(kind) {}

    DumpBuilder& text(std::string_view name, std::string_view value) {
        // Text values go through quoted; the numeric builders below insert their digits unquoted.
        return raw(name, quoted(value));
    }
    DumpBuilder& number(std::string_view name, std::uint64_t value) {
        return raw(name, std::to_string(value));
    }
    DumpBuilder& signed_number(std::string_view name, std::int64_t value) {
        return raw(name, std::to_string(value));
    }
    DumpBuilder& real(std::string_view name, double value) {
        // Floating values go through format_float rather than std::to_string.
        return raw(name, format_float(value));
    }
    DumpBuilder& io(std::string_view name, const std::error_code& ec) {
        // An OS error renders as a nested `Os { code: ..., message: ... }`, with only the message
        // quoted.
        return raw(name, render("Os { code: {}, message: {} }", ec.value(), quoted(ec.message())));
    }
    // Example: DumpBuilder("FileTooSmall").number("expected", 256).number("actual", 10).finish()
    // gives "FileTooSmall { expected: 256, actual: 10 }".
    std::string finish() { return fields_ == 0 ? out_ : out_ + " }"; }

  private:
    DumpBuilder& raw(std::string_view name, const std::string& value) {
        // The post-increment makes the first field open the brace with " { " and every later one
        // add ", "; finish closes the brace only when fields_ is non-zero.
        out_ += fields_++ == 0 ? " { " : ", ";
        out_ += name;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    std::string out_;
    int fields_ = 0;
};

}  // namespace

// One sentence per kind, with each error's members placed into its pattern; paths go through
// utf8_lossy before rendering.
std::string message(const EdfError& e) {
    return std::visit(
        Overloaded{
            [](const err::FileOpen& x) {
                return render("failed to open file: {}", utf8_lossy(x.path));
            },
            [](const err::MmapFailed& x) {
                return render("failed to create memory map: {}", utf8_lossy(x.path));
            },
            [](const err::FileTooSmall& x) {
                return render("file too small: expected at least {} bytes, got {}", x.expected,
                              x.actual);
            },
            [](const err::InvalidHeaderField& x) {
                return render("invalid header field `{}`: {}", x.field, x.reason);
            },
            [](const err::HeaderSizeMismatch& x) {
                return render("header declares {} header bytes, but file is only {} bytes",
                              x.header_bytes, x.file_size);
            },
            [](const err::NoSignals&) { return std::string("signal count is zero"); },
            [](const err::InvalidSignalField& x) {
                return render("signal {} has invalid `{}`: {}", x.index, x.field, x.reason);
            },
            [](const err::InvalidDigitalRange& x) {
                // The wording states the violated rule: digital bounds fail when min >= max.
                return render("signal {} has digital_min ({}) >= digital_max ({})", x.index, x.min,
                              x.max);
            },
            [](const err::InvalidPhysicalRange& x) {
                // Physical bounds fail only when equal, so an inverted physical range does not use
                // this message.
                return render("signal {} has physical_min ({}) == physical_max ({})", x.index,
                              x.min, x.max);
            },
            [](const err::RecordOutOfRange& x) {
                return render("record index {} out of range (file has {} records)", x.index,
                              x.count);
            },
            [](const err::SignalOutOfRange& x) {
                return render("signal index {} out of range (file has {} signals)", x.index,
                              x.count);
            },
            [](const err::SampleOutOfRange& x) {
                return render("sample index {} out of range (signal has {} samples)", x.index,
                              x.count);
            },
            [](const err::SignalNotFound& x) {
                return render("no signal with label `{}`", x.label);
            },
            [](const err::MixedSampleRates& x) {
                return render("mixed sample rates: {}", x.reason);
            },
            [](const err::InvalidArgument& x) { return render("{}: {}", x.name, x.reason); },
        },
        e);
}

// Each branch names the kind and then lists its members in the order the builder calls appear, so
// this order is the order of the output.
std::string dump(const EdfError& e) {
    return std::visit(
        Overloaded{
            [](const err::FileOpen& x) {
                return DumpBuilder("FileOpen")
                    .text("path", utf8_lossy(x.path))
                    .io("source", x.source)
                    .finish();
            },
            [](const err::MmapFailed& x) {
                return DumpBuilder("MmapFailed")
                    .text("path", utf8_lossy(x.path))
                    .io("source", x.source)
                    .finish();
            },
            [](const err::FileTooSmall& x) {
                return DumpBuilder("FileTooSmall")
                    .number("expected", x.expected)
                    .number("actual", x.actual)
                    .finish();
            },
            [](const err::InvalidHeaderField& x) {
                return DumpBuilder("InvalidHeaderField")
                    .text("field", x.field)
                    .text("reason", x.reason)
                    .finish();
            },
            [](const err::HeaderSizeMismatch& x) {
                return DumpBuilder("HeaderSizeMismatch")
                    .number("header_bytes", x.header_bytes)
                    .number("file_size", x.file_size)
                    .finish();
            },
            [](const err::NoSignals&) { return DumpBuilder("NoSignals").finish(); },
            [](const err::InvalidSignalField& x) {
                return DumpBuilder("InvalidSignalField")
                    .number("index", x.index)
                    .text("field", x.field)
                    .text("reason", x.reason)
                    .finish();
            },
            [](const err::InvalidDigitalRange& x) {
                // Digital bounds are signed, e.g. -32768, so they go through signed_number and
                // keep their sign.
                return DumpBuilder("InvalidDigitalRange")
                    .number("index", x.index)
                    .signed_number("min", x.min)
                    .signed_number("max", x.max)
                    .finish();
            },
            [](const err::InvalidPhysicalRange& x) {
                // Physical bounds are doubles and take the real builder.
                return DumpBuilder("InvalidPhysicalRange")
                    .number("index", x.index)
                    .real("min", x.min)
                    .real("max", x.max)
                    .finish();
            },
            [](const err::RecordOutOfRange& x) {
                return DumpBuilder("RecordOutOfRange")
                    .number("index", x.index)
                    .number("count", x.count)
                    .finish();
            },
            [](const err::SignalOutOfRange& x) {
                return DumpBuilder("SignalOutOfRange")
                    .number("index", x.index)
                    .number("count", x.count)
                    .finish();
            },
            [](const err::SampleOutOfRange& x) {
                return DumpBuilder("SampleOutOfRange")
                    .number("index", x.index)
                    .number("count", x.count)
                    .finish();
            },
            [](const err::SignalNotFound& x) {
                return DumpBuilder("SignalNotFound").text("label", x.label).finish();
            },
            [](const err::MixedSampleRates& x) {
                return DumpBuilder("MixedSampleRates").text("reason", x.reason).finish();
            },
            [](const err::InvalidArgument& x) {
                return DumpBuilder("InvalidArgument")
                    .text("name", x.name)
                    .text("reason", x.reason)
                    .finish();
            },
        },
        e);
}

// Maps the variant's index to a name instead of visiting, so the lookup is a single array access.
std::string_view kind_name(const EdfError& e) {
    static constexpr std::string_view kNames[] = {
        "FileOpen",           "MmapFailed",          "FileTooSmall",
        "InvalidHeaderField", "HeaderSizeMismatch",  "NoSignals",
        "InvalidSignalField", "InvalidDigitalRange", "InvalidPhysicalRange",
        "RecordOutOfRange",   "SignalOutOfRange",    "SampleOutOfRange",
        "SignalNotFound",     "MixedSampleRates",    "InvalidArgument",
    };
    // This checks only that the counts match; a reordered or renamed alternative still compiles,
    // so kNames must follow EdfError's alternatives in order.
    static_assert(std::size(kNames) == std::variant_size_v<EdfError>);
    // A valueless variant reports index() as std::variant_npos, which would index past kNames, so
    // it is answered first.
    if (e.valueless_by_exception()) return "Valueless";
    return kNames[e.index()];
}

// Writes into the fixed text_ buffer with snprintf rather than building a std::string, so creating
// the message allocates nothing.
AllocationFailure::AllocationFailure(std::uint64_t bytes, std::string_view what) noexcept {
    // %.*s copies at most 120 bytes of `what`, so `what` need not be null-terminated; snprintf
    // truncates to sizeof text_ and still ends the text with a terminator.
    const int n =
        std::snprintf(text_, sizeof text_, "cannot allocate %llu bytes for %.*s",
                      static_cast<unsigned long long>(bytes),
                      static_cast<int>(std::min<std::size_t>(what.size(), 120)), what.data());
    // A negative return signals an encoding error, which could leave text_ undefined; setting it
    // to the empty string keeps it a valid C string.
    if (n < 0) text_[0] = '\0';
}

}  // namespace velmora
