// The header jobs as both modules offer them: edit_header, anonymize and repair. Each call is
// parsed with the interpreter lock, runs its core call, and converts the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/args.hpp"
#include "velmora/writing/header_edit.hpp"

namespace velmora::py::ops {

// edit_header(path, *, patient_id=None, recording_id=None, start_datetime=None, signals=None).
struct EditHeader {
    // Converted by arg_path, so a str or any path the helper takes.
    std::string path;
    // Each text or start left empty when its argument was absent or None; `signals` holds one
    // entry per mapping item.
    HeaderEdit edit;
    static EditHeader parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // Works on C++ values only, all copied out of the Python arguments at parse time.
    Result<void> run() const { return edit_header(path, edit); }
    static Ref convert();
};

// anonymize(src, dst=None, *, days_back=None).
struct Anonymize {
    std::string src;
    // Empty means the header of `src` is edited in place; otherwise the edited copy is written to
    // this path.
    std::optional<std::string> dst;
    // Empty moves the start date to 1 January 1985; a value moves it that many days earlier.
    std::optional<std::int64_t> days_back;
    static Anonymize parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    Result<void> run() const { return anonymize(src, dst, days_back); }
    static Ref convert();
};

// repair(path, *, dry_run=False): the fixes as strings.
struct Repair {
    std::string path;
    // False applies the fixes; true opens the file read-only and only reports them.
    bool dry_run = false;
    static Repair parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // The fixes are returned, made or (with dry_run) only found, and convert turns them into
    // strings.
    Result<std::vector<HeaderFix>> run() const { return repair(path, dry_run); }
    static Ref convert(std::vector<HeaderFix>&& fixes);
};

// Text signatures and docstrings, shared by the synchronous functions and their twins.
namespace header_doc {
// Passed to method() as each function's text signature, alongside its docstring below.
inline constexpr const char* kEditHeaderSignature =
    "edit_header(path, *, patient_id=None, recording_id=None, start_datetime=None, "
    "signals=None)";
inline constexpr const char* kEditHeader =
    "Change header texts of a recording in place, rewriting header bytes only.\n"
    "\n"
    "`signals` maps a signal index or exact label to a dict of new texts, with the keys\n"
    "`label`, `transducer`, `physical_dimension` and `prefiltering`. `start_datetime` is a\n"
    "`datetime.datetime` in 1985-2084 in whole seconds. Everything is checked before anything\n"
    "is written, in one write: a text longer than its field, a control character, a start the\n"
    "header cannot hold, or a label that would turn a signal into an annotation channel (or\n"
    "back) raises ValueError naming the field, and the file stays as it was. In EDF+ files a\n"
    "new start date is also written into the recording identification's Startdate, and a\n"
    "`recording_id` whose Startdate disagrees with the header's date is refused. The cost does\n"
    "not grow with the file: data records are never read or written.";
inline constexpr const char* kAnonymizeSignature = "anonymize(src, dst=None, *, days_back=None)";
inline constexpr const char* kAnonymize =
    "Replace the identity of a recording by the marks of unknown values.\n"
    "\n"
    "EDF+/BDF+ files get the patient `X X X X` and the recording\n"
    "`Startdate dd-MMM-yyyy X X X`; plain EDF/BDF files, whose two fields are free text, get\n"
    "`X` in each. The start date moves to 1 January 1985 (the earliest the header holds), or\n"
    "`days_back` days earlier so that intervals within a cohort stay comparable; the time of\n"
    "day, the annotations and the samples stay. With `dst=None` the header is edited in place;\n"
    "otherwise the file is copied to a temporary name beside `dst`, its header edited and the\n"
    "copy renamed to `dst`: its data records are byte-identical to the source's. `dst` naming\n"
    "the source itself raises ValueError.";
inline constexpr const char* kRepairSignature = "repair(path, *, dry_run=False)";
// One docstring serves both the synchronous function and its asyncio twin.
inline constexpr const char* kRepair =
    "Mend header fields that can be mended without guessing; return the fixes.\n"
    "\n"
    "A record count of -1, or one larger than the file holds, becomes the number of complete\n"
    "records on disk (a trailing part of a record stays, unread); a start date or time whose\n"
    "separators are not dots (`12:30:00`) gets dots. Only those header bytes are rewritten.\n"
    "Each fix is a str `field: before -> after`, for example `num_records: -1 -> 120`. With\n"
    "`dry_run=True` the file is opened read-only and the fixes that would be made are returned.";
}  // namespace header_doc

}  // namespace velmora::py::ops
