// Jobs on a recording that rewrite only its header's bytes: editing the identity, start and
// signal texts, anonymising, and repairing fields that can be mended without guessing. Their cost
// does not grow with the file: the data records are never read or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

// New texts for one signal's header; absent ones stay as they are.
// Thread rules: a plain value.
struct SignalTextEdit {
    std::optional<std::string> label{};
    std::optional<std::string> transducer{};
    std::optional<std::string> physical_dimension{};
    std::optional<std::string> prefiltering{};
};

// A signal by index, or by exact (trimmed) label.
using SignalKey = std::variant<std::uint64_t, std::string>;

// Thread rules: a plain value.
struct HeaderEdit {
    std::optional<std::string> patient_id{};
    std::optional<std::string> recording_id{};
    std::optional<WriterStart> start_datetime{};  // whole seconds only: the header has no fraction
    std::vector<std::pair<SignalKey, SignalTextEdit>> signals{};
};

// One repair: the field and its trimmed text before and after.
// Thread rules: a plain value.
struct HeaderFix {
    std::string_view field;  // a fixed-header field's name
    std::string before;
    std::string after;
};
// "num_records: -1 -> 120".
std::string describe(const HeaderFix& fix);

// The functions below work on the file at `path` through its own descriptor, on the caller's
// thread. Each validates everything first and then writes the changed header bytes with one
// positioned write, so a refusal leaves the file as it was. Another process that changes the
// same header at the same moment is not guarded against.

// Rewrites the given fields. A text longer than its field, a control character, a start outside
// 1985-2084 or with a fraction of a second, a label that would make a signal an annotation
// channel (or the reverse), or an EDF+ recording identification whose Startdate disagrees with
// the header's date is refused with InvalidArgument naming the field; an unknown signal with
// SignalOutOfRange or SignalNotFound. In EDF+ files a new start date is also written into the
// recording identification's Startdate subfield, unless that says X.
Result<void> edit_header(const std::string& path, const HeaderEdit& edit);

// Replaces the identity by the marks of unknown values and moves the start date: to 1985-01-01
// by default, or `days_back` days earlier; the time of day stays. EDF+ files get the patient
// "X X X X" and the recording "Startdate dd-MMM-yyyy X X X" with the new date; plain EDF and BDF
// files, whose two fields are free text, get "X" in each. Without `dst` the file is edited in
// place; with `dst` its bytes are copied to a temporary name beside `dst`, the copy's header is
// edited, and the copy is renamed to `dst`, so the data records are byte-identical. `dst` naming
// the source itself is refused.
Result<void> anonymize(const std::string& src, const std::optional<std::string>& dst,
                       std::optional<std::int64_t> days_back);

// Mends what can be mended without guessing: a record count that is negative or larger than the
// file holds becomes the number of complete records on disk (a trailing part of a record stays
// on disk, unread), and a start date or time with other separators than dots (12:30:00) gets
// dots, when the result is a valid date or time. Returns the fixes, made or (with `dry_run`,
// which opens the file read-only) that would be made.
Result<std::vector<HeaderFix>> repair(const std::string& path, bool dry_run);

}  // namespace velmora
