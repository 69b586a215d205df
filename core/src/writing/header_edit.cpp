/*
 * Edits, anonymises and repairs the header of an EDF or BDF file. Each public entry reads the
 * header through load and builds the new bytes over a copy of the old ones in a Patch. Every
 * requested value is checked before anything is written. Only the span between the first and the
 * last changed byte is then written back, through the descriptor the header was read with.
 * Anonymising into another file copies the whole source to a temporary file beside the target,
 * patches that copy and renames it into place. repair reports each change as a HeaderFix and
 * writes nothing in a dry run.
 */
#include "velmora/writing/header_edit.hpp"
#include "velmora/base/result.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/posix.hpp"
#include "velmora/format/fields.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/identification.hpp"
#include "velmora/format/record.hpp"
#include "velmora/format/signal.hpp"

namespace velmora {

namespace {

namespace chr = std::chrono;

// ---- the header on disk ------------------------------------------------------------------

// A file's header as it is on disk, parsed, with the descriptor it was read through.
struct OnDisk {
    // Kept open so that the patch is written through the same descriptor the header was read from.
    posix::UniqueFd fd;
    std::uint64_t file_size = 0;
    // Trimmed to the parsed header's length, so a Patch over it covers the header and nothing past
    // it.
    std::string bytes;  // exactly the header
    EdfHeader header;
};

Result<OnDisk> load(const std::string& path, bool writable) {
    VELMORA_TRY_ASSIGN(auto opened, posix::open_regular(path, writable ? O_RDWR : O_RDONLY));
    const int fd = opened.fd.get();
    const auto size = static_cast<std::uint64_t>(opened.status.st_size);
    // The fixed header first, then as much of the signal block as its count asks for (and the
    // file has); the parser reports whatever is missing.
    std::string bytes(std::min(size, kFixedHeaderBytes), '\0');
    // Reads from `from` up to the current end of bytes, so one helper serves both the fixed part
    // and the extension after a resize.
    auto read_to = [&](std::size_t from) {
        return posix::read_exact(fd, reinterpret_cast<std::uint8_t*>(bytes.data() + from),
                                 bytes.size() - from);
    };
    if (auto ec = read_to(0)) return fail(err::FileOpen{path, ec});
    // The signal count is read from the fixed part before parsing, to learn how many signal
    // headers to read; when it cannot be read, only the fixed part goes to the parser, which
    // reports the problem.
    if (auto ns = read_usize(as_bytes(bytes), fixed_field::kNumSignals.offset,
                             fixed_field::kNumSignals.width, fixed_field::kNumSignals.name)) {
        // Capped at the file's size: a file shorter than its header claims is read to its end, and
        // the parser reports what is missing.
        const std::uint64_t want = std::min(size, kFixedHeaderBytes + kSignalHeaderBytes * *ns);
        if (want > bytes.size()) {
            const std::size_t had = bytes.size();
            bytes.resize(want);
            if (auto ec = read_to(had)) return fail(err::FileOpen{path, ec});
        }
    }
    VELMORA_TRY_ASSIGN(auto header, EdfHeader::parse(as_bytes(bytes)));
    bytes.resize(header.header_bytes);
    return OnDisk{std::move(opened.fd), size, std::move(bytes), std::move(header)};
}

// The header's new bytes, built over a copy of the old ones; written as the one span between the
// first and the last byte that changed.
class Patch {
  public:
    // original_ is held by reference, so the string passed in must outlive the patch; the callers
    // pass the OnDisk bytes, which they keep until the write.
    explicit Patch(const std::string& original) : original_(original), image_(original) {}

    void put(std::uint64_t offset, std::uint64_t width, std::string_view text) {
        // The text goes through format_ascii_field at the field's width, so every put replaces
        // exactly width bytes and the image keeps the header's length.
        image_.replace(offset, width, format_ascii_field(text, width));
    }
    void put(const FieldSpec& f, std::string_view text) { put(f.offset, f.width, text); }
    // The field's bytes as they are now, untrimmed.
    std::string_view raw(const FieldSpec& f) const {
        return std::string_view(image_).substr(f.offset, f.width);
    }
    // The bytes replace the field as they are, without formatting; repair_separators passes a copy
    // of the field's own bytes, so the length stays the same.
    void put_raw(const FieldSpec& f, std::string_view bytes) {
        image_.replace(f.offset, f.width, bytes);
    }

    // Only the changed span is written, at its own offset. If the image differs from the original
    // only at bytes 10 and 20, bytes 10 through 20 are written at offset 10; with no change
    // nothing is written.
    std::error_code write(int fd) const {
        std::size_t first = 0;
        while (first < image_.size() && image_[first] == original_[first]) ++first;
        if (first == image_.size()) return {};
        std::size_t last = image_.size();
        while (image_[last - 1] == original_[last - 1]) --last;
        return posix::write_all(fd, reinterpret_cast<const std::uint8_t*>(image_.data() + first),
                                last - first, static_cast<off_t>(first));
    }

  private:
    const std::string& original_;
    std::string image_;
};

// ---- checks ------------------------------------------------------------------------------

// `text` must fit its field and hold no control character (a reader would keep it, or cut the
// field's text at it). `who` prefixes the reason ("signal 2: ").
Result<void> check_text(std::string_view name, std::string_view who, std::string_view text,
                        std::uint64_t width) {
    // Length is checked in bytes, the unit the header field is measured in.
    if (text.size() > width)
        return fail(err::InvalidArgument{
            name, render("{}{} is {} bytes long, more than its {}-byte header field", who,
                         quoted(text), text.size(), width)});
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 and DEL are refused; bytes from 0x80 up pass this check.
        if (c < 0x20 || c == 0x7F)
            return fail(err::InvalidArgument{
                name, render("{}{} holds a control character at byte {}; header fields hold "
                             "printable text",
                             who, quoted(text), i)});
    }
    return {};
}

std::string iso_date(chr::year_month_day d) {
    char buf[32];
    // The buffer is wider than the ten characters a 1985–2084 date takes, so a date that failed
    // ok() still prints in the error message.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return buf;
}

bool header_can_hold(chr::year_month_day d) {
    return d >= kEarliestHeaderDate && d <= kLatestHeaderDate;
}

Result<void> check_start(const WriterStart& start) {
    // ok() is checked first, so an impossible date such as February 30 is refused even when it
    // lies within the range.
    if (!start.date.ok() || !header_can_hold(start.date))
        return fail(err::InvalidArgument{
            "start_datetime",
            render("{} is outside 1985-01-01 to 2084-12-31, the dates the header's two-digit "
                   "year can hold",
                   iso_date(start.date))});
    // time_of_day counts seconds since midnight; 86400 would be the next day.
    if (start.time_of_day.count() < 0 || start.time_of_day.count() >= 86400)
        return fail(err::InvalidArgument{"start_datetime", "the time of day is out of range"});
    // A fraction of a second cannot be shown in the header's time field, so it is refused here
    // instead of being dropped.
    if (start.nanoseconds != 0)
        return fail(err::InvalidArgument{
            "start_datetime",
            "the header holds whole seconds; a start with a fraction of a second needs the "
            "data records rewritten (write_to can do that)"});
    return {};
}

// ---- the recording identification's Startdate ----------------------------------------------

struct Token {
    std::size_t at;
    std::size_t size;
};

// Words separated by ASCII white space: where the reader's subfields lie in the field's bytes.
std::vector<Token> tokens(std::string_view text) {
    // Space plus tab, newline, vertical tab, form feed and carriage return, which are '\t' through
    // '\r' in ASCII.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<Token> out;
    for (std::size_t i = 0; i < text.size();) {
        if (space(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        out.push_back({i, j - i});
        i = j;
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Only A–Z are folded, so "STARTDATE" and "startdate" match, and bytes outside ASCII compare
    // exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Where the date subfield of an EDF+ recording identification is, when the text has that form
// and the subfield is not X.
std::optional<Token> startdate_subfield(std::string_view text) {
    const std::vector<Token> t = tokens(text);
    // The first word must be Startdate, in any case, and a second word must follow it; otherwise
    // the text is not read as having a date subfield.
    if (t.size() < 2 || !iequals_ascii(text.substr(t[0].at, t[0].size), "Startdate"))
        return std::nullopt;
    const std::string_view date = text.substr(t[1].at, t[1].size);
    // X means the date is unknown, so it is neither checked nor rewritten.
    if (date == "X" || date == "x") return std::nullopt;
    return t[1];
}

// `text` (a recording identification) with its Startdate subfield saying `date`; refused when it
// would no longer fit the field.
Result<std::string> with_startdate(std::string text, chr::year_month_day date) {
    const std::optional<Token> at = startdate_subfield(text);
    if (!at) return text;
    // The new date may be longer or shorter than the old subfield; the words after it shift with
    // it.
    text.replace(at->at, at->size, edf_plus_date_text(date));
    // The field's padding absorbs a longer date as long as the words fit.
    const std::size_t end = text.find_last_not_of(' ');
    const std::size_t used = end == std::string::npos ? 0 : end + 1;
    if (used > fixed_field::kRecordingId.width)
        return fail(err::InvalidArgument{
            "recording_id", render("with its Startdate set to {} it would take {} bytes, more "
                                   "than its 80-byte header field",
                                   edf_plus_date_text(date), used)});
    // The text is returned without its trailing padding; put pads it again to the field's width.
    text.resize(used);
    return text;
}

// A recording identification given by the caller must not contradict the header's date.
Result<void> check_startdate_agrees(std::string_view text, chr::year_month_day date) {
    const std::optional<Token> at = startdate_subfield(text);
    if (!at) return {};
    const std::string_view written = text.substr(at->at, at->size);
    // A Startdate that does not parse compares unequal and is refused as well.
    if (parse_edf_plus_date(written) == date) return {};
    return fail(err::InvalidArgument{
        "recording_id",
        render("its Startdate {} differs from the header's start date {}; write {} or X there, "
               "or give start_datetime as well",
               quoted(written), iso_date(date), edf_plus_date_text(date))});
}

// ---- signals -----------------------------------------------------------------------------

Result<std::size_t> resolve(const SignalKey& key, const EdfHeader& h) {
    // An index must lie below the signal count; a label must name exactly one signal.
    if (const auto* index = std::get_if<std::uint64_t>(&key)) {
        if (*index >= h.signals.size())
            return fail(err::SignalOutOfRange{*index, h.signals.size()});
        return static_cast<std::size_t>(*index);
    }
    const std::string& label = std::get<std::string>(key);
    std::optional<std::size_t> found;
    // Every signal with the label is counted, so a label shared by several signals is refused
    // instead of editing the first one.
    std::size_t count = 0;
    for (std::size_t i = 0; i < h.signals.size(); ++i) {
        if (h.signals[i].label != label) continue;
        if (!found) found = i;
        ++count;
    }
    if (!found) return fail(err::SignalNotFound{label});
    if (count > 1)
        return fail(err::InvalidArgument{
            "signals",
            render("the label {} names {} signals; give an index", quoted(label), count)});
    return *found;
}

struct TextColumn {
    std::string_view name;
    FieldSpec field;
    std::optional<std::string> SignalTextEdit::* member;
};
// Lists the signal fields that can be edited as text, each with the SignalTextEdit member that
// carries its new value; plan_signals walks it in this order.
constexpr std::array<TextColumn, 4> kTextColumns{{
    {"label", signal_field::kLabel, &SignalTextEdit::label},
    {"transducer", signal_field::kTransducer, &SignalTextEdit::transducer},
    {"physical_dimension", signal_field::kDimension, &SignalTextEdit::physical_dimension},
    {"prefiltering", signal_field::kPrefiltering, &SignalTextEdit::prefiltering},
}};

// A label decides whether a signal holds samples or annotations; an edit must not move a signal
// from one kind to the other, or every record would be read differently.
Result<void> check_label_kind(const EdfHeader& h, std::size_t i, std::string_view label) {
    const bool was = h.signals[i].is_annotation;
    // Decided by the same test the reader applies, on the label trimmed and under the file's
    // variant.
    const bool will = is_annotation_label(trim_unicode(label), is_bdf_family(h.variant));
    if (was == will) return {};
    return fail(err::InvalidArgument{
        "label", was ? render("signal {} is an annotation channel; another label would make its "
                              "annotations read as samples",
                              i)
                     : render("signal {}: {} marks an annotation channel; its samples would be "
                              "read as annotations",
                              i, quoted(label))});
}

Result<void> plan_signals(const EdfHeader& h, const HeaderEdit& edit, Patch& patch) {
    const std::uint64_t ns = h.signals.size();
    std::vector<bool> seen(ns, false);
    // The signal headers are not checked against each other beyond duplicates: each given text is
    // checked and patched on its own.
    for (const auto& [key, texts] : edit.signals) {
        VELMORA_TRY_ASSIGN(auto index, resolve(key, h));
        const std::size_t i = index;
        // Two keys naming the same signal, such as its index and its label, are refused, since the
        // second would silently override the first.
        if (seen[i])
            return fail(err::InvalidArgument{"signals", render("signal {} is given twice", i)});
        seen[i] = true;
        const std::string who = render("signal {}: ", i);
        for (const TextColumn& c : kTextColumns) {
            const std::optional<std::string>& text = texts.*c.member;
            if (!text) continue;
            if (auto ok = check_text(c.name, who, *text, c.field.width); !ok) return ok;
            if (c.member == &SignalTextEdit::label) {
                if (auto ok = check_label_kind(h, i, *text); !ok) return ok;
            }
            // Signal header fields are stored by column: all signals' entries of one field come
            // one after another. For a field at offset 16 with width 80 and 3 signals, signal 1's
            // entry starts 48 + 80 = 128 bytes past the fixed header.
            patch.put(kFixedHeaderBytes + ns * c.field.offset + i * c.field.width, c.field.width,
                      *text);
        }
    }
    return {};
}

// ---- edits -------------------------------------------------------------------------------

Result<void> plan_edit(const OnDisk& disk, const HeaderEdit& edit, Patch& patch) {
    namespace f = fixed_field;
    const EdfHeader& h = disk.header;
    if (edit.patient_id) {
        if (auto ok = check_text(f::kPatientId.name, "", *edit.patient_id, f::kPatientId.width);
            !ok)
            return ok;
        patch.put(f::kPatientId, *edit.patient_id);
    }
    if (edit.recording_id) {
        if (auto ok =
                check_text(f::kRecordingId.name, "", *edit.recording_id, f::kRecordingId.width);
            !ok)
            return ok;
        patch.put(f::kRecordingId, *edit.recording_id);
    }
    std::optional<chr::year_month_day> date;
    // The header's own date, when it parses; an edited start replaces it below.
    if (const auto* parsed = std::get_if<StartDateTime>(&h.start_datetime)) date = parsed->date;
    if (edit.start_datetime) {
        if (auto ok = check_start(*edit.start_datetime); !ok) return ok;
        date = edit.start_datetime->date;
        patch.put(f::kStartDate, header_date_text(edit.start_datetime->date));
        patch.put(f::kStartTime, header_time_text(edit.start_datetime->time_of_day));
    }
    // EDF+ repeats the start date in the recording identification: the two must agree.
    if (is_plus(h.variant) && date) {
        if (edit.recording_id) {
            if (auto ok = check_startdate_agrees(*edit.recording_id, *date); !ok) return ok;
        } else if (edit.start_datetime) {
            VELMORA_TRY_ASSIGN(auto text,
                               with_startdate(std::string(patch.raw(f::kRecordingId)), *date));
            patch.put(f::kRecordingId, text);
        }
    }
    return plan_signals(h, edit, patch);
}

Result<void> write_patch(const Patch& patch, int fd, const std::string& path) {
    if (auto ec = patch.write(fd)) return fail(err::FileOpen{path, ec});
    return {};
}

// ---- anonymisation -----------------------------------------------------------------------

Result<chr::year_month_day> anonymous_date(const EdfHeader& h,
                                           std::optional<std::int64_t> days_back) {
    // Without days_back the date becomes the earliest the header can hold, whatever the original
    // was.
    if (!days_back) return kEarliestHeaderDate;
    const auto* start = std::get_if<StartDateTime>(&h.start_datetime);
    if (!start)
        return fail(err::InvalidArgument{
            "days_back",
            "the start date in the header cannot be read, so it cannot be moved "
            "back; repair it first, or anonymise without days_back"});
    // Day counts since the system clock's epoch, so a shift is plain integer arithmetic.
    const std::int64_t from = chr::sys_days(start->date).time_since_epoch().count();
    const std::int64_t lowest = chr::sys_days(kEarliestHeaderDate).time_since_epoch().count();
    const std::int64_t highest = chr::sys_days(kLatestHeaderDate).time_since_epoch().count();
    // Compared before subtracting, so no count of days overflows.
    if (*days_back > from - lowest || *days_back < from - highest)
        return fail(err::InvalidArgument{
            "days_back",
            render("moving {} back by {} days leaves 1985-01-01 to 2084-12-31, the dates the "
                   "header can hold",
                   iso_date(start->date), *days_back)});
    return chr::year_month_day(chr::sys_days(chr::days(from - *days_back)));
}

Result<void> plan_anonymous(const EdfHeader& h, std::optional<std::int64_t> days_back,
                            Patch& patch) {
    namespace f = fixed_field;
    VELMORA_TRY_ASSIGN(auto date, anonymous_date(h, days_back));
    patch.put(f::kStartDate, header_date_text(date));
    if (is_plus(h.variant)) {
        // The EDF+ forms keep the subfield structure with every subfield unknown, and the
        // recording identification carries the new date, so the two still agree.
        patch.put(f::kPatientId, "X X X X");
        patch.put(f::kRecordingId, "Startdate " + edf_plus_date_text(date) + " X X X");
    } else {
        patch.put(f::kPatientId, "X");
        patch.put(f::kRecordingId, "X");
    }
    return {};
}

// The same file, by device and inode (hard links included).
bool same_file(const std::string& path, const struct stat& of) {
    struct stat st{};
    // A target that does not exist yet cannot be the source, so a failed stat counts as a
    // different file.
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == of.st_dev && st.st_ino == of.st_ino;
}

// Copies `size` bytes from `from` to `to` (both at offset 0), in the kernel where it can.
std::error_code copy_bytes(int from, int to, std::uint64_t size) {
    std::uint64_t done = 0;
    bool in_kernel = true;
    std::vector<std::uint8_t> buffer;
    while (done < size) {
        // Chunks of at most 1 GiB keep each call's count within the range of a single copy or
        // read.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1u << 30));
        ssize_t got = -1;
        if (in_kernel) {
            loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
            // Explicit offsets are passed, so neither descriptor's file position is used or moved.
            got = ::copy_file_range(from, &in, to, &out, n, 0);
            // These errors mean the kernel cannot copy between these files; the same chunk is
            // retried by reading and writing, and the fallback stays in use for the rest of the
            // copy.
            if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                            errno == EINVAL || errno == EPERM)) {
                in_kernel = false;
                continue;
            }
        } else {
            // A 1 MiB buffer, allocated once at the first fallback pass and reused for every later
            // chunk.
            buffer.resize(std::size_t{1} << 20);
            got =
                ::pread(from, buffer.data(), std::min(n, buffer.size()), static_cast<off_t>(done));
            if (got > 0) {
                if (auto ec = posix::write_all(to, buffer.data(), static_cast<std::size_t>(got),
                                               static_cast<off_t>(done)))
                    return ec;
            }
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return posix::last_error();
        }
        // The source got shorter while it was copied.
        if (got == 0) return std::make_error_code(std::errc::io_error);
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Removes the temporary copy unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Any return before keep, whether by error or by exception, unlinks the partial copy; the
    // descriptor closes with fd_.
    ~TemporaryFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    posix::UniqueFd fd_;
    bool kept_ = false;
};

Result<void> anonymous_copy(const std::string& src, const std::string& dst,
                            std::optional<std::int64_t> days_back) {
    VELMORA_TRY_ASSIGN(auto disk, load(src, false));
    Patch patch(disk.bytes);
    if (auto ok = plan_anonymous(disk.header, days_back, patch); !ok) return ok;
    struct stat source{};
    // The source's mode and identity come from the descriptor that was read, not from a second
    // lookup of the path.
    if (::fstat(disk.fd.get(), &source) != 0) return fail(err::FileOpen{src, posix::last_error()});
    // A path with a NUL byte would be cut short at it by the C calls below, so it is refused.
    if (dst.find('\0') != std::string::npos)
        return fail(err::FileOpen{dst, std::make_error_code(std::errc::invalid_argument)});
    // Writing onto the source, including through a hard link, would have rename replace the file
    // being read.
    if (same_file(dst, source))
        return fail(err::InvalidArgument{"dst", "cannot write a file onto its own source"});

    // A temporary name beside the target, so that the rename stays on one file system and an
    // interrupted copy never leaves a partial file under the target's name.
    std::string name = dst + ".XXXXXX.part";
    // mkostemps replaces XXXXXX with a unique string, leaving the 5-byte suffix ".part" in place,
    // and opens the file exclusively.
    const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0) return fail(err::FileOpen{dst, posix::last_error()});
    TemporaryFile tmp(std::move(name), fd);
    if (auto ec = copy_bytes(disk.fd.get(), tmp.fd(), disk.file_size))
        return fail(err::FileOpen{dst, ec});
    if (auto ok = write_patch(patch, tmp.fd(), dst); !ok) return ok;
    // The copy gets the source's permission bits, and fsync puts its bytes on disk before the
    // rename makes it visible under the target's name.
    if (::fchmod(tmp.fd(), source.st_mode & 0777) != 0 || ::fsync(tmp.fd()) != 0)
        return fail(err::FileOpen{dst, posix::last_error()});
    if (::rename(tmp.path().c_str(), dst.c_str()) != 0)
        return fail(err::FileOpen{dst, posix::last_error()});
    // Only after a successful rename is the temporary name no longer removed.
    tmp.keep();
    return {};
}

// ---- repairs -----------------------------------------------------------------------------

void repair_record_count(const OnDisk& disk, Patch& patch, std::vector<HeaderFix>& fixes) {
    const EdfHeader& h = disk.header;
    const std::uint64_t record_bytes = RecordLayout::from_header(h).record_bytes;
    // A zero record size makes every count fit, so there is no number to correct to.
    if (record_bytes == 0) return;  // any count fits; nothing tells the right one
    // Only whole records after the header count. A file of header_bytes + 2500 bytes with
    // 1000-byte records holds 2 complete records.
    const std::uint64_t available =
        disk.file_size > h.header_bytes ? disk.file_size - h.header_bytes : 0;
    const std::uint64_t complete = available / record_bytes;
    // A negative count, or one above the complete records present, is replaced with that number; a
    // count at or below it is left alone.
    if (h.num_records >= 0 && static_cast<std::uint64_t>(h.num_records) <= complete) return;
    // A count too large for the field is left as it is.
    if (complete > kMaxFieldCount) return;
    const std::string after = std::to_string(complete);
    fixes.push_back({fixed_field::kNumRecords.name,
                     std::string(trim_unicode(utf8_lossy(patch.raw(fixed_field::kNumRecords)))),
                     after});
    patch.put(fixed_field::kNumRecords, after);
}

// A date or time whose separators are not dots ("12:30:00") gets dots, when the result reads as
// a valid date (or time); only the separator bytes change.
void repair_separators(const FieldSpec& field, Patch& patch, std::vector<HeaderFix>& fixes) {
    const std::string_view raw = patch.raw(field);
    const std::string before(trim_unicode(utf8_lossy(raw)));
    // Fields are told apart by offset; a date is validated with a fixed time and a time with a
    // fixed date, so each is checked on its own.
    const bool is_date = field.offset == fixed_field::kStartDate.offset;
    auto valid = [&](std::string_view text) {
        const MaybeDateTime start = is_date ? parse_start_datetime(text, "00.00.00")
                                            : parse_start_datetime("01.01.85", text);
        return std::holds_alternative<StartDateTime>(start);
    };
    // A field that already parses is left alone, even if it uses unusual separators.
    if (valid(before)) return;
    std::string mended(raw);
    for (char& c : mended) {
        // Each separator byte is replaced one for one, so the field keeps its width and put_raw
        // can write it back in place.
        if (c == ':' || c == '-' || c == '/' || c == ',' || c == ';') c = '.';
    }
    const std::string after(trim_unicode(mended));
    // Fixed only when replacing separators changed something and the result parses; otherwise the
    // field stays as it is and is not reported.
    if (after == before || !valid(after)) return;
    fixes.push_back({field.name, before, after});
    patch.put_raw(field, mended);
}

}  // namespace

// Renders a fix as "field: before -> after".
std::string describe(const HeaderFix& fix) {
    return std::string(fix.field) + ": " + fix.before + " -> " + fix.after;
}

// The file is opened for writing and the edit is planned in full before anything is written, so a
// refused edit leaves the file unchanged.
Result<void> edit_header(const std::string& path, const HeaderEdit& edit) {
    VELMORA_TRY_ASSIGN(auto disk, load(path, true));
    Patch patch(disk.bytes);
    if (auto ok = plan_edit(disk, edit, patch); !ok) return ok;
    return write_patch(patch, disk.fd.get(), path);
}

Result<void> anonymize(const std::string& src, const std::optional<std::string>& dst,
                       std::optional<std::int64_t> days_back) {
    // With a destination the source is only read; without one the source's header is rewritten in
    // place.
    if (dst) return anonymous_copy(src, *dst, days_back);
    VELMORA_TRY_ASSIGN(auto disk, load(src, true));
    Patch patch(disk.bytes);
    if (auto ok = plan_anonymous(disk.header, days_back, patch); !ok) return ok;
    return write_patch(patch, disk.fd.get(), src);
}

Result<std::vector<HeaderFix>> repair(const std::string& path, bool dry_run) {
    // A dry run opens the file read-only and returns the fixes it would make.
    VELMORA_TRY_ASSIGN(auto disk, load(path, !dry_run));
    Patch patch(disk.bytes);
    std::vector<HeaderFix> fixes;
    // The record count is checked first, then the start date and the start time; each step reads
    // the patch as the steps before it have left it.
    repair_record_count(disk, patch, fixes);
    repair_separators(fixed_field::kStartDate, patch, fixes);
    repair_separators(fixed_field::kStartTime, patch, fixes);
    if (!dry_run) {
        if (auto ok = write_patch(patch, disk.fd.get(), path); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    return fixes;
}

}  // namespace velmora
