// The core's one error type. Every fallible core operation returns Result<T>; the message text
// of an error is rendered only here.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "velmora/base/failure.hpp"

namespace velmora {

namespace err {
struct FileOpen {
    std::string path;
    std::error_code source;
};
struct MmapFailed {
    std::string path;
    std::error_code source;
};
struct FileTooSmall {
    std::uint64_t expected;
    std::uint64_t actual;
};
struct InvalidHeaderField {
    std::string_view field;  // always a string literal
    std::string reason;
};
struct HeaderSizeMismatch {
    std::uint64_t header_bytes;
    std::uint64_t file_size;
};
struct NoSignals {};
struct InvalidSignalField {
    std::uint64_t index;
    std::string_view field;  // always a string literal
    std::string reason;
};
struct InvalidDigitalRange {
    std::uint64_t index;
    std::int32_t min;
    std::int32_t max;
};
struct InvalidPhysicalRange {
    std::uint64_t index;
    double min;
    double max;
};
struct RecordOutOfRange {
    std::uint64_t index;
    std::uint64_t count;
};
struct SignalOutOfRange {
    std::uint64_t index;
    std::uint64_t count;
};
struct SampleOutOfRange {
    std::uint64_t index;
    std::uint64_t count;
};
struct SignalNotFound {
    std::string label;
};
struct MixedSampleRates {
    std::string reason;
};
struct InvalidArgument {
    std::string_view name;  // always a string literal
    std::string reason;
};
}  // namespace err

// Alternatives in the documented kind order; index() is the kind number.
using EdfError =
    std::variant<err::FileOpen, err::MmapFailed, err::FileTooSmall, err::InvalidHeaderField,
                 err::HeaderSizeMismatch, err::NoSignals, err::InvalidSignalField,
                 err::InvalidDigitalRange, err::InvalidPhysicalRange, err::RecordOutOfRange,
                 err::SignalOutOfRange, err::SampleOutOfRange, err::SignalNotFound,
                 err::MixedSampleRates, err::InvalidArgument>;

template <class T>
using Result = std::expected<T, EdfError>;

// Wraps one error kind for returning from a Result-returning function.
template <class E>
std::unexpected<EdfError> fail(E&& e) {
    return std::unexpected<EdfError>(EdfError(std::forward<E>(e)));
}

// The user-visible message text.
std::string message(const EdfError& e);
// Diagnostic form `Kind { field: value, ... }`, texts quoted.
std::string dump(const EdfError& e);
// "FileOpen", "NoSignals", ...
std::string_view kind_name(const EdfError& e);

// A failed allocation that says what it was for. The text lives inside the object, since
// there may be no memory to hold it anywhere else.
class AllocationFailure : public std::bad_alloc {
  public:
    // "cannot allocate {bytes} bytes for {what}", cut to fit.
    AllocationFailure(std::uint64_t bytes, std::string_view what) noexcept;
    const char* what() const noexcept override { return text_; }

  private:
    char text_[160];
};

}  // namespace velmora
