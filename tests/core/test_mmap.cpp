/*
 * Checks that MappedFile opens recordings from a path or from an in-memory buffer, refuses bad
 * input with readable errors, and finds each signal's bytes within a record. Helpers build small
 * EDF files, write them to a temporary file, open them and turn errors into text. Opening returns
 * a shared FileRef at once. For files with an annotation channel, a background scan builds the
 * annotation index while other threads poll scan_progress and annotations_ready, or block in
 * wait_for_annotations. The scan holds its own share, so a dropped handle or buffer owner goes
 * only after the scan ends. A forked child checks that running out of memory during the scan is
 * reported as a warning.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "edf_builder.hpp"
#include "fork_child.hpp"
#include "signal_files.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/reading/mapped_file.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using edftest::tal;
using Progress = std::pair<std::uint64_t, std::uint64_t>;

namespace {

// A file whose ordinary signals hold recognisable bytes: byte k of signal s in record r is
// r * 16 + s * 8 + k, wrapping.
std::string ordinary_content(std::size_t r, std::size_t s, std::size_t size) {
    std::string out(size, '\0');
    // The cast to char wraps modulo 256, so for example record 20, signal 1, byte 0 gives 328,
    // stored as 72.
    for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<char>(r * 16 + s * 8 + k);
    return out;
}

// Two ordinary signals of 4 and 3 samples in half-second records. At 2 bytes per EDF sample that
// is 8 + 6 = 14 bytes per record, the record_bytes checked later. The record count is passed as
// text so tests can declare "-1" or a count the data does not hold.
edftest::Edf two_signals(std::string num_records, std::string reserved = "") {
    edftest::Edf e;
    e.reserved = std::move(reserved);
    e.num_records = std::move(num_records);
    e.record_duration = "0.5";
    e.signals = {edftest::Sig{.samples = "4"}, edftest::Sig{.samples = "3"}};
    return e;
}

edftest::ByteVec plain_file(std::size_t records, std::string declared = "") {
    // `records` sets how many records of data are written, while a non-empty `declared` replaces
    // the count in the header, so the two can disagree.
    edftest::Edf e = two_signals(declared.empty() ? std::to_string(records) : declared);
    return edftest::file_bytes(e, records, [](std::size_t r, std::size_t s) {
        return ordinary_content(r, s, s == 0 ? 8 : 6);
    });
}

// EDF+C, 1-second records: an ordinary 4-sample signal and an annotation channel with a
// time-keeping TAL in every record and a note in every `note_every`-th.
edftest::ByteVec annotated_file(std::size_t records, std::size_t note_every,
                                std::string declared = "") {
    // Records are 8 bytes of ordinary samples plus 32 bytes of annotation text, 40 bytes in all.
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.num_records = declared.empty() ? std::to_string(records) : declared;
    e.signals = {edftest::Sig{.samples = "4"},
                 edftest::Sig{.label = "EDF Annotations", .samples = "16"}};
    return edftest::file_bytes(e, records, [&](std::size_t r, std::size_t s) {
        if (s == 0) return ordinary_content(r, s, 8);
        std::string onset = "+" + std::to_string(r);
        // Record 0 always gets a note because 0 % note_every is 0. With 7 records and note_every
        // 3, records 0, 3 and 6 carry one.
        return r % note_every == 0 ? tal(onset) + tal(onset, {"note"}) : tal(onset);
    });
}

Result<FileRef> open_bytes(const edftest::ByteVec& bytes,
                           std::optional<EdfVariant> variant = std::nullopt) {
    // f goes out of scope when this returns, so everything the tests read later comes through the
    // opened FileRef and not through the path.
    edftest::TempFile f(bytes);
    return MappedFile::open_with_variant(f.path(), variant);
}

FileRef open_ok(const edftest::ByteVec& bytes, std::optional<EdfVariant> variant = std::nullopt) {
    auto file = open_bytes(bytes, variant);
    // Throwing lets a failed open in a test surface as an exception carrying the library's
    // message.
    if (!file) throw std::runtime_error(message(file.error()));
    return *file;
}

std::string error_text(const Result<FileRef>& r) {
    // A successful open maps to "opened", so comparing against an expected error text fails with
    // both strings visible.
    return r ? std::string("opened") : message(r.error());
}

std::vector<double> onsets(const FileRef& file) {
    // The onsets are copied out inside the callback, so the caller gets a plain vector after
    // with_annotations returns.
    return file->with_annotations(
        [](const AnnotationIndex& i) { return i.record_onsets.to_vector(); });
}

}  // namespace

// ---- opening ---------------------------------------------------------------------

TEST(Open, FailuresNameThePath) {
    const std::string missing = "/nonexistent-velmora-dir/missing.edf";
    auto r = MappedFile::open(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::FileOpen>(r.error()));
    EXPECT_EQ(message(r.error()), "failed to open file: " + missing);
    // The error keeps the underlying errno condition as well as the path in its message.
    EXPECT_EQ(std::get<err::FileOpen>(r.error()).source, std::errc::no_such_file_or_directory);
}

// Only a regular file can be a recording. Anything else is refused at once, without blocking:
// a FIFO without a writer would otherwise hold the open until a signal came.
TEST(Open, AnythingButARegularFileIsRefusedWithoutBlocking) {
    edftest::TempFile f(plain_file(1));
    const std::string dir = std::filesystem::path(f.path()).parent_path().string();
    const std::string fifo = f.path() + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A directory, a FIFO with no writer and a character device. Both MappedFile::open and
    // EdfFile::inspect must refuse each one with the same message.
    for (const std::string& path : {dir, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto opened = MappedFile::open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(message(opened.error()), "failed to open file: " + path);
        auto inspected = EdfFile::inspect(path);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(message(inspected.error()), "failed to open file: " + path);
    }
    ::unlink(fifo.c_str());
}

TEST(Open, PathWithNulByteIsRefusedNotShortened) {
    edftest::TempFile f(plain_file(1));
    // The string is the real path, a NUL byte and "junk", five extra bytes in all. Read as a C
    // string it would stop at the NUL and name the existing file, so getting invalid_argument
    // shows that the whole string is checked.
    const std::string path = f.path() + std::string("\0junk", 5);
    auto r = MappedFile::open(path);
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<err::FileOpen>(r.error()));
    EXPECT_EQ(std::get<err::FileOpen>(r.error()).source, std::errc::invalid_argument);
    auto m = EdfFile::inspect(path);
    ASSERT_FALSE(m);
    EXPECT_TRUE(std::holds_alternative<err::FileOpen>(m.error()));
}

TEST(Open, HeaderErrorsPassThrough) {
    // Empty input is shorter than the 256-byte fixed header.
    EXPECT_EQ(error_text(open_bytes({})), "file too small: expected at least 256 bytes, got 0");
    edftest::Edf none = two_signals("1");
    none.num_signals = "0";
    EXPECT_EQ(error_text(open_bytes(edftest::header(none))), "signal count is zero");
}

TEST(Open, VariantOverride) {
    edftest::Edf bdf = two_signals("1");
    bdf.bdf = true;
    const edftest::ByteVec edf_bytes = plain_file(1);
    // Only the header is written, so this BDF file holds no records.
    const edftest::ByteVec bdf_bytes = edftest::header(bdf);

    // An override that would change the sample width is refused in both directions.
    EXPECT_EQ(error_text(open_bytes(edf_bytes, EdfVariant::BdfPlusC)),
              "variant: cannot override EDF as BDF+C: EDF/BDF sample size is determined by the "
              "version field and cannot be overridden");
    EXPECT_EQ(error_text(open_bytes(bdf_bytes, EdfVariant::Edf)),
              "variant: cannot override BDF as EDF: EDF/BDF sample size is determined by the "
              "version field and cannot be overridden");

    // Moving between EDF variants of the same width is allowed and appends a warning naming both
    // variants.
    FileRef plus_d = open_ok(edf_bytes, EdfVariant::EdfPlusD);
    EXPECT_EQ(plus_d->header().variant, EdfVariant::EdfPlusD);
    ASSERT_FALSE(plus_d->header().warnings.empty());
    EXPECT_EQ(plus_d->header().warnings.back(), "variant overridden from detected EDF to EDF+D");

    // Asking for the variant that was detected adds no warning.
    FileRef same = open_ok(edf_bytes, EdfVariant::Edf);
    EXPECT_TRUE(same->header().warnings.empty());

    FileRef bdf_plus = open_ok(bdf_bytes, EdfVariant::BdfPlusC);
    EXPECT_EQ(bdf_plus->header().variant, EdfVariant::BdfPlusC);
    // BDF samples stay 3 bytes wide under a BDF+ override.
    EXPECT_EQ(bdf_plus->layout().bytes_per_sample, 3u);
    EXPECT_EQ(bdf_plus->header().warnings.back(), "variant overridden from detected BDF to BDF+C");
}

TEST(Open, FileWithoutAnnotationChannelIsCompleteAtOnce) {
    FileRef file = open_ok(plain_file(10));
    EXPECT_TRUE(file->annotations_ready());
    EXPECT_EQ(file->scan_progress(), (Progress{10, 10}));
    std::vector<double> expected;
    for (int k = 0; k < 10; ++k) expected.push_back(k * 0.5);
    // With no annotation channel the onsets come from the record duration: 0, 0.5, … 4.5 for ten
    // half-second records.
    EXPECT_EQ(onsets(file), expected);
    EXPECT_TRUE(file->with_annotations(
        [](const AnnotationIndex& i) { return i.annotations.empty() && i.warnings.empty(); }));
    // The header is 256 + 2 × 256 = 768 bytes, followed by ten records of 14 bytes.
    EXPECT_EQ(file->data().size(), 768u + 10 * 14);
    EXPECT_EQ(file->layout().record_bytes, 14u);
}

TEST(Open, RecordCountRecoveredBeforeTheScan) {
    edftest::ByteVec bytes = annotated_file(7, 3, "-1");
    // The data is 7 × 40 = 280 bytes plus 5 extra. Floor(285 / 40) gives 7 records with 5 bytes
    // left over, which is what the warning reports.
    bytes.insert(bytes.end(), 5, 0);
    FileRef file = open_ok(bytes);
    EXPECT_EQ(file->header().num_records, 7);
    EXPECT_EQ(file->header().warnings.back(),
              "EDF-L: recovered num_records=7 from file size; 5 trailing bytes ignored");
    file->wait_for_annotations();
    EXPECT_EQ(file->scan_progress(), (Progress{7, 7}));
    EXPECT_EQ(onsets(file), (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
}

// ---- locating a signal's bytes -----------------------------------------------------

TEST(SignalBytes, LocatesEverySignalOfEveryRecord) {
    FileRef file = open_ok(plain_file(3));
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t s = 0; s < 2; ++s) {
            // Each signal's slice must match what ordinary_content wrote for that record and
            // signal.
            auto bytes = file->signal_bytes(r, s);
            ASSERT_TRUE(bytes) << message(bytes.error());
            EXPECT_EQ(std::string(as_chars(*bytes)), ordinary_content(r, s, s == 0 ? 8 : 6));
        }
    }
}

TEST(SignalBytes, Errors) {
    FileRef file = open_ok(plain_file(3));
    const std::pair<std::uint64_t, std::size_t> places[] = {
        {3, 0}, {std::numeric_limits<std::uint64_t>::max(), 0}, {0, 2}, {7, 9}};
    const std::string texts[] = {
        "record index 3 out of range (file has 3 records)",
        "record index 18446744073709551615 out of range (file has 3 records)",
        "signal index 2 out of range (file has 2 signals)",
        "record index 7 out of range (file has 3 records)",
    };
    for (std::size_t i = 0; i < std::size(places); ++i) {
        auto r = file->signal_bytes(places[i].first, places[i].second);
        ASSERT_FALSE(r);
        EXPECT_EQ(message(r.error()), texts[i]);
    }

    // Declared but cut off by the end of the file.
    edftest::ByteVec bytes = plain_file(3);
    // Dropping the last byte leaves record 2 with 13 of its 14 bytes. Record 1 is still whole,
    // while record 2 is refused as out of range against the 3 declared.
    bytes.resize(bytes.size() - 1);
    FileRef cut = open_ok(bytes);
    EXPECT_TRUE(cut->signal_bytes(1, 1));
    auto missing = cut->signal_bytes(2, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(message(missing.error()), "record index 2 out of range (file has 3 records)");

    // A negative record count that could not be recovered counts as zero records.
    edftest::Edf empty = two_signals("-1");
    // A single signal with zero samples and only a header: a count of -1 cannot be recovered from
    // zero data bytes, so the file is treated as having no records.
    empty.signals = {edftest::Sig{.samples = "0"}};
    FileRef none = open_ok(edftest::header(empty));
    auto zero = none->signal_bytes(0, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(message(zero.error()), "record index 0 out of range (file has 0 records)");
}

TEST(SignalBytes, LayoutLongerThanTheRecord) {
    RecordLayout layout;
    layout.signal_offsets = {0, 10};
    layout.samples_per_record = {5, 5};
    layout.record_bytes = 15;
    const std::uint8_t record[15] = {};
    // Signal 0 covers bytes 0 to 10, inside the 15-byte record. Signal 1 needs 5 × 2 = 10 bytes
    // from offset 10, ending at 20, past the end.
    EXPECT_TRUE(signal_in_record(Bytes(record), layout, 0));
    auto r = signal_in_record(Bytes(record), layout, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()),
              "signal 1 has invalid `samples`: record data too short: need 10 bytes at offset 10");
    // 2^63 samples of 2 bytes is 2^64, which wraps to 0 in 64-bit arithmetic. The call must still
    // fail rather than see a zero-length fit.
    layout.samples_per_record[1] = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
    EXPECT_FALSE(signal_in_record(Bytes(record), layout, 1));
}

// ---- the scan thread and its readers ------------------------------------------------------
//
// These tests are the ones that matter under ThreadSanitizer: `scripts/sanitize.sh thread`
// builds every test with -fsanitize=thread in build/san-thread and runs them; for these targets
// alone, configure a build with -DVELMORA_SANITIZE=thread -DVELMORA_BUILD_TESTS=ON and build
// test_mmap, test_annotation, test_time_mapping and test_annotation_queries.

TEST(ScanThread, ManyReadersWhileTheScanRuns) {
    constexpr std::size_t kRecords = 60000;
    const edftest::ByteVec bytes = annotated_file(kRecords, 100);
    FileRef file = open_ok(bytes);
    const Progress done{kRecords, kRecords};

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Worker threads only count failures in an atomic; the main thread checks the total once after
    // every thread has joined.
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    // Progress only rises, and reads either (scanned, total) or the finished (n, n).
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            std::uint64_t last = 0;
            while (!file->annotations_ready()) {
                auto [scanned, total] = file->scan_progress();
                // The total never changes from kRecords, and the scanned count never falls between
                // successive reads.
                check(total == kRecords && scanned <= total && scanned >= last);
                last = scanned;
            }
            check(file->scan_progress() == done);
        });
    }
    // Sample bytes and nominal onsets of a continuous file never wait for the scan.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            // Each of the three readers starts at its own offset and strides by 97 records across
            // the whole file.
            for (std::size_t r = i; r < kRecords; r += 97) {
                auto b = file->signal_bytes(r, 0);
                check(b && std::string(as_chars(*b)) == ordinary_content(r, 0, 8));
                // Records last 1 s in this file, so the nominal onset of record r is r seconds.
                check(file->record_onset(r) == static_cast<double>(r));
            }
        });
    }
    // Waiting ends when the scan ends, and then the index is complete.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            file->wait_for_annotations();
            check(file->annotations_ready());
            check(file->scan_progress() == done);
            std::size_t count = file->with_annotations(
                [](const AnnotationIndex& index) { return index.annotations.size(); });
            // Only records 0, 100, 200 and so on carry a note, so 60000 records give 600
            // annotations.
            check(count == kRecords / 100);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(
        file->with_annotations([](const AnnotationIndex& i) { return i.warnings.empty(); }));
}

// Out of memory during the scan: the file still says its scan failed, never looks clean.
TEST(ScanThread, AScanOutOfMemoryIsStillReported) {
    // The check runs in a forked child because the address-space limit applies to the whole
    // process.
    SKIP_FORK_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space beyond any useful limit";
#endif
    // Every record carries an annotation whose text needs memory of its own: the index grows
    // by tens of megabytes, long after the limit below is in force.
    constexpr std::size_t kRecords = 400000;
    edftest::Edf e = edftest::long_scan_header(kRecords);
    e.signals[1].samples = "40";
    edftest::TempFile f(edftest::numbered_file(e, kRecords, [](std::size_t r) {
        const std::string onset = "+" + std::to_string(r);
        return tal(onset) +
               tal(onset, {"an annotation long enough to need the heap " + std::to_string(r)});
    }));
    // The limit is set only in the child, so the parent test process is unaffected. The exit code
    // carries the result back.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Room for what exists now, the map, the scan thread's stack and a little more, set
        // before the scan starts: its index cannot grow, whatever the scheduler does.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        // The first field of /proc/self/statm is the total program size in pages.
        statm >> pages;
        struct rlimit stack{};
        ::getrlimit(RLIMIT_STACK, &stack);
        const std::uint64_t thread_stack =
            stack.rlim_cur == RLIM_INFINITY ? std::uint64_t{8} << 20 : stack.rlim_cur;
        // The limit is the current size plus room to map the whole file, one thread stack and 8
        // MiB of slack.
        const rlim_t limit = pages * ::sysconf(_SC_PAGESIZE) +
                             std::filesystem::file_size(f.path()) + thread_stack +
                             (std::uint64_t{8} << 20);
        struct rlimit rl{};
        ::getrlimit(RLIMIT_AS, &rl);
        const rlim_t unlimited = rl.rlim_cur;
        rl.rlim_cur = limit;
        // Exit code 3 means setrlimit failed, 2 that the open failed, 1 that the report was wrong,
        // and 0 that it passed.
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        auto opened = MappedFile::open(f.path());
        if (!opened) ::_exit(2);
        const FileRef& file = *opened;
        file->wait_for_annotations();
        rl.rlim_cur = unlimited;  // the checks below may allocate
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        const bool reported = file->with_annotations([](const AnnotationIndex& index) {
            // The index must hold exactly that one warning and no annotations, yet still list an
            // onset for each record.
            return index.warnings ==
                       std::vector<std::string>{"annotation scan failed: out of memory"} &&
                   index.annotations.empty() && index.record_onsets.size() == kRecords;
        });
        ::_exit(reported ? 0 : 1);
    }
    // The parent allows the child 60 s and requires exit status 0.
    EXPECT_EQ(forktest::wait_child(pid, 60s), 0);
}

// A header may declare far more records than the file holds: the onsets of a file without an
// annotation channel are computed, not listed, and still answer for every declared record.
TEST(Open, HundredMillionDeclaredRecordsOpenAtOnce) {
    // Only one record of data is written while the header declares 99999999.
    edftest::ByteVec bytes = plain_file(1, "99999999");
    FileRef file = open_ok(bytes);
    // With no annotation channel the scan is complete at once, even for a declared count this
    // large.
    EXPECT_EQ(file->scan_progress(), (Progress{99999999, 99999999}));
    const double d = file->header().record_duration;
    // d is 0.5 here, so this is record index times duration, computed rather than looked up.
    EXPECT_EQ(file->record_onset(99999998), 99999998 * d);
    // The first sample of the range is the start record times signal 0's samples per record, i.e.
    // 99999990 × 4.
    EXPECT_EQ(file->sample_range_for_time(0, 99999990 * d, 99999991 * d).first,
              99999990 * file->header().signals[0].samples_per_record);
}

TEST(ScanThread, KeepsItsOwnShareOfTheFile) {
    FileRef file = open_ok(annotated_file(60000, 10));
    std::weak_ptr<const MappedFile> weak = file;
    // After this reset only the scan thread's own share can keep the file alive. The weak pointer
    // expires once the scan ends, polled for up to 30 s.
    file.reset();  // like closing the file while the scan runs
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
}

TEST(ScanThread, EveryFileGetsItsOwnScan) {
    std::vector<FileRef> files;
    // File n has n × 50 records with a note every n records, so each file ends with exactly 50
    // annotations.
    for (std::size_t n = 1; n <= 8; ++n) files.push_back(open_ok(annotated_file(n * 50, n)));
    for (std::size_t n = 1; n <= 8; ++n) {
        const FileRef& f = files[n - 1];
        f->wait_for_annotations();
        EXPECT_EQ(f->scan_progress(), (Progress{n * 50, n * 50}));
        EXPECT_EQ(
            f->with_annotations([](const AnnotationIndex& i) { return i.annotations.size(); }),
            50u);
    }
}

// ---- recordings in memory ---------------------------------------------------------------

namespace {

// Owns a copy of the bytes and counts its destruction.
struct CountingOwner : BufferOwner {
    // The counter is held by reference, so it must outlive the owner; each test keeps it on its
    // stack.
    CountingOwner(edftest::ByteVec b, std::atomic<int>& gone) : bytes(std::move(b)), gone(gone) {}
    ~CountingOwner() override { gone.fetch_add(1); }
    edftest::ByteVec bytes;
    std::atomic<int>& gone;
};

Result<FileRef> open_in_memory(const edftest::ByteVec& bytes, std::atomic<int>& gone,
                               std::optional<EdfVariant> variant = std::nullopt) {
    auto owner = std::make_shared<const CountingOwner>(bytes, gone);
    // The byte view points into the owner's copy, and passing the owner along keeps those bytes
    // alive as long as the file needs them.
    return MappedFile::open_buffer(Bytes(owner->bytes), owner, variant);
}

}  // namespace

TEST(Buffer, ReadsAsTheFileDoes) {
    std::atomic<int> gone = 0;
    for (const edftest::ByteVec& bytes : {plain_file(3), annotated_file(40, 3)}) {
        FileRef from_path = open_ok(bytes);
        // Only the in-memory open requests a variant; the path open passes none, which
        // requested_variant reports as nullopt.
        auto from_memory = open_in_memory(bytes, gone, EdfVariant::EdfPlusC);
        ASSERT_TRUE(from_memory) << message(from_memory.error());
        const FileRef& m = *from_memory;
        EXPECT_TRUE(m->identity().in_memory);
        EXPECT_EQ(m->path(), "<memory>");
        EXPECT_EQ(m->requested_variant(), EdfVariant::EdfPlusC);
        EXPECT_EQ(from_path->requested_variant(), std::nullopt);
        EXPECT_EQ(m->header().record_count(), from_path->header().record_count());
        EXPECT_EQ(onsets(m), onsets(from_path));
        EXPECT_EQ(m->current_size(), bytes.size());
        for (std::uint64_t r = 0; r < m->header().record_count(); ++r) {
            auto a = m->signal_bytes(r, 0), b = from_path->signal_bytes(r, 0);
            ASSERT_TRUE(a && b);
            EXPECT_TRUE(std::ranges::equal(*a, *b));
        }
        // Inspecting the bytes in memory must agree on size and record count with inspecting the
        // same bytes through a file.
        auto meta = EdfFile::inspect_buffer(Bytes(bytes));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->size, bytes.size());
        EXPECT_EQ(meta->num_records,
                  EdfFile::inspect(edftest::TempFile(bytes).path())->num_records);
    }
}

TEST(Buffer, ErrorsNameNoPath) {
    std::atomic<int> gone = 0;
    EXPECT_EQ(error_text(open_in_memory({}, gone)),
              "file too small: expected at least 256 bytes, got 0");
    // The first 300 bytes hold the fixed header but not the 2 × 256 bytes of signal headers, so
    // 768 are needed.
    auto short_header = EdfFile::inspect_buffer(Bytes(plain_file(1)).first(300));
    ASSERT_FALSE(short_header);
    EXPECT_EQ(message(short_header.error()),
              "file too small: expected at least 768 bytes, got 300");
    EXPECT_EQ(message(EdfFile::inspect_buffer({}).error()),
              "file too small: expected at least 256 bytes, got 0");
    // Only the failed open_in_memory call made an owner; inspect_buffer takes none, so exactly one
    // destruction is counted.
    EXPECT_EQ(gone.load(), 1);  // the failed open let go of its owner
}

TEST(Buffer, TheOwnerGoesWithTheLastShare) {
    std::atomic<int> gone = 0;
    FileRef file = *open_in_memory(annotated_file(60000, 10), gone);
    auto proxy_file = file;
    file.reset();
    // proxy_file still holds a share, so the owner must not be destroyed yet.
    EXPECT_EQ(gone.load(), 0);
    proxy_file.reset();  // the scan may still hold a share; it lets go when done
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The owner may outlive the last FileRef while the scan runs; polling for up to 30 s waits for
    // the scan to let go.
    while (gone.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gone.load(), 1);
}

TEST(Buffer, AbsoluteLocationOfAPath) {
    edftest::TempFile f(plain_file(1));
    const auto dir = std::filesystem::path(f.path()).parent_path();
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto opened = MappedFile::open(std::filesystem::path(f.path()).filename().string());
    // The working directory is restored before any assertion, so a failure cannot leave it changed
    // for later tests.
    std::filesystem::current_path(before);
    ASSERT_TRUE(opened);
    // identity().location holds the absolute path, while path() keeps the relative name as it was
    // given.
    EXPECT_EQ((*opened)->identity().location, f.path());
    EXPECT_EQ((*opened)->path(), std::filesystem::path(f.path()).filename().string());
}
