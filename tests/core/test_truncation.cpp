// Files cut short while open. Touching a page the file no longer has used to end the process
// with SIGBUS; now the read fails with MmapFailed (EIO), the scan stops as at a truncated file,
// and everything else goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "signal_files.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/reading/fault.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRecords = 12;
constexpr std::size_t kSpr = 8192;  // 16 KiB of samples per record: four pages
constexpr std::uint64_t kHeader = 256 * 3;
constexpr std::uint64_t kRecordBytes = kSpr * 2 + 60 * 2;

edftest::Edf recording() {
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.num_records = std::to_string(kRecords);
    e.signals = {edftest::scaled_signal("EEG", std::to_string(kSpr)),
                 edftest::annotation_signal("60")};
    return e;
}

edftest::ByteVec recording_bytes() {
    return edftest::numbered_file(recording(), kRecords, [](std::size_t r) {
        return edftest::tal("+" + std::to_string(r)) +
               edftest::tal("+" + std::to_string(r), {"event " + std::to_string(r)});
    });
}

FileRef open_scanned(const std::string& path) {
    auto file = MappedFile::open(path);
    EXPECT_TRUE(file) << message(file.error());
    if (!file) return nullptr;
    (*file)->wait_for_annotations();
    return *file;
}

void expect_vanished(const EdfError& e, const std::string& path) {
    ASSERT_TRUE(std::holds_alternative<err::MmapFailed>(e)) << dump(e);
    EXPECT_EQ(message(e), "failed to create memory map: " + path);
    EXPECT_EQ(std::get<err::MmapFailed>(e).source, std::errc::io_error);
}

double expected_physical(std::uint64_t k) {
    return edftest::digital_value(0, k, false) * 0.1;
}

}  // namespace

// Cut to nothing, or in the middle of record 2: reads of what is gone fail, reads of what is
// left succeed, annotations already scanned stay, and another open file is untouched.
TEST(Truncation, ReadsOfVanishedBytesFailWhileTheRestStillReads) {
    SKIP_SIGBUS_UNDER_TSAN();
    edftest::TempFile other(recording_bytes());
    FileRef untouched = open_scanned(other.path());
    for (std::uint64_t size : {std::uint64_t{0}, kHeader + 2 * kRecordBytes + kRecordBytes / 2}) {
        SCOPED_TRACE(size);
        edftest::TempFile f(recording_bytes());
        FileRef file = open_scanned(f.path());
        ASSERT_TRUE(file);
        ASSERT_EQ(::truncate(f.path().c_str(), static_cast<off_t>(size)), 0);

        EdfFile facade(file);
        auto proxy = *facade.signal(0);
        std::vector<double> all(proxy.num_samples());
        auto whole = proxy.read_physical(0, all.size(), all);
        ASSERT_FALSE(whole);
        expect_vanished(whole.error(), f.path());
        auto last = proxy.get_physical(proxy.num_samples() - 1);
        ASSERT_FALSE(last);
        expect_vanished(last.error(), f.path());
        std::vector<std::int32_t> digital(kSpr);
        auto tail = proxy.read_digital(proxy.num_samples() - kSpr, proxy.num_samples(), digital);
        ASSERT_FALSE(tail);
        expect_vanished(tail.error(), f.path());
        const std::size_t signals[] = {0};
        auto page = facade.read_page(0, kRecords, signals, false);
        ASSERT_FALSE(page);
        expect_vanished(page.error(), f.path());
        SignalProxy cached = std::move(*SignalProxy::make(file, 0)).with_cache(4);
        auto from_cache = cached.read_physical(0, all.size(), all);
        ASSERT_FALSE(from_cache);
        expect_vanished(from_cache.error(), f.path());

        EXPECT_EQ(facade.annotations().size(), kRecords);
        if (size > 0) {
            std::vector<double> first(2 * kSpr);
            ASSERT_TRUE(proxy.read_physical(0, first.size(), first));
            for (std::size_t k = 0; k < first.size(); ++k)
                ASSERT_EQ(first[k], expected_physical(k)) << k;
            EXPECT_EQ(*cached.get_physical(kSpr + 5), expected_physical(kSpr + 5));
        }
    }
    std::vector<double> all(kRecords * kSpr);
    EXPECT_TRUE(SignalProxy::make(untouched, 0)->read_physical(0, all.size(), all));
}

// A scan over a file cut in record 2 ends there as at a file that was short from the start,
// with the size the file has now.
TEST(Truncation, TheScanStopsAtTheFirstVanishedRecord) {
    SKIP_SIGBUS_UNDER_TSAN();
    edftest::TempFile f(recording_bytes());
    FileRef file = open_scanned(f.path());
    ASSERT_TRUE(file);
    const std::uint64_t size = kHeader + 2 * kRecordBytes + kRecordBytes / 2;
    ASSERT_EQ(::truncate(f.path().c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(file->current_size(), size);

    const std::string expected_end = std::to_string(kHeader + 3 * kRecordBytes);
    std::atomic<std::uint64_t> progress{0};
    auto index =
        AnnotationIndex::build_with_progress(file->data(), file->header(), file->layout(), progress,
                                             [&] { return file->current_size(); });
    ASSERT_TRUE(index);
    EXPECT_EQ(index->warnings,
              (std::vector<std::string>{"data truncated at record 2: expected " + expected_end +
                                        " bytes, file has " + std::to_string(size)}));
    EXPECT_EQ(index->record_onsets.size(), 2u);
    EXPECT_EQ(index->annotations.size(), 2u);
    EXPECT_EQ(progress.load(), 2u);

    // Without a way to ask the file system, the size is what the map still holds, in pages.
    auto by_pages = AnnotationIndex::build_with_progress(file->data(), file->header(),
                                                         file->layout(), progress);
    ASSERT_TRUE(by_pages);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(by_pages->warnings.front(), "data truncated at record 2: expected " + expected_end +
                                              " bytes, file has " +
                                              std::to_string((size + page - 1) / page * page));
    EXPECT_EQ(fault::backed_prefix(file->data()), (size + page - 1) / page * page);
}

// Another process cuts the file inside record 150000 while the scan runs. Whatever the scan
// had reached by then, its result is the one consistent with where it stopped, R: the warning
// names R, the onsets and annotations end there, and reads past the cut fail; every attempt
// checks that. The scan must stop at the cut's record (R = 150000) when the cut came before it
// reached the cut's page: nothing lets the test hold the scan thread, so an attempt in which a
// loaded machine let it run past that first is made again, and when none of them met the cut the
// test is skipped with that reason rather than failed (the stop itself is checked without any
// race by TheScanStopsAtTheFirstVanishedRecord).
TEST(Truncation, ByAnotherProcessWhileTheScanRuns) {
    SKIP_SIGBUS_UNDER_TSAN();
    constexpr std::uint64_t kLongRecordBytes = 62;
    constexpr std::uint64_t kRecordsLong = 200000;
    constexpr std::uint64_t kCutRecord = 150000;
    const std::uint64_t cut = kHeader + kCutRecord * kLongRecordBytes + 31;
    bool met_the_cut = false;
    for (int attempt = 0; attempt < 10 && !met_the_cut; ++attempt) {
        edftest::TempFile f(edftest::long_scan_file(kRecordsLong));
        auto opened = MappedFile::open(f.path());
        ASSERT_TRUE(opened);
        FileRef file = *opened;
        // Mid-way: some records scanned, the cut still far ahead.
        while (file->scan_progress().first < 1000 && !file->annotations_ready())
            std::this_thread::yield();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(::truncate(f.path().c_str(), static_cast<off_t>(cut)) == 0 ? 0 : 1);
        ASSERT_EQ(forktest::wait_child(pid, 20s), 0);

        EdfFile facade(file);
        const std::vector<std::string> warnings = facade.warnings();
        const std::uint64_t stopped = file->scan_progress().first;
        met_the_cut = stopped == kCutRecord;
        if (stopped < kRecordsLong) {
            EXPECT_GE(stopped, kCutRecord) << "the scan stopped before the cut";
            EXPECT_EQ(warnings,
                      (std::vector<std::string>{
                          "data truncated at record " + std::to_string(stopped) + ": expected " +
                          std::to_string(kHeader + (stopped + 1) * kLongRecordBytes) +
                          " bytes, file has " + std::to_string(cut)}));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        EXPECT_EQ(facade.annotations().size(), (stopped + 999) / 1000);
        auto proxy = *facade.signal(0);
        auto last = proxy.get_physical(kRecordsLong - 1);
        ASSERT_FALSE(last);
        expect_vanished(last.error(), f.path());
        auto window = proxy.read_at(0, 100);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->size(), 100u);
    }
    if (!met_the_cut && !HasFailure())
        GTEST_SKIP() << "the machine let the scan pass the cut before it was made, every time";
}

// A fault outside any guarded read is still the crash it was.
TEST(Truncation, AFaultOutsideAGuardStillEndsTheProcess) {
    SKIP_SIGBUS_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports a fatal fault itself instead of the default action";
#endif
    edftest::TempFile f(recording_bytes());
    FileRef file = open_scanned(f.path());
    ASSERT_TRUE(file);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::truncate(f.path().c_str(), 0);
        volatile std::uint8_t byte = file->data()[kHeader];  // unguarded: SIGBUS
        ::_exit(byte == 255 ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

namespace {

// ---- a handler installed over ours ----------------------------------------------------------

void exit_42(int) {
    ::_exit(42);
}

// A bus error in no guard: a map of our own whose file is cut under it.
void touch_a_cut_map_of_our_own(const std::string& scratch) {
    const int fd = ::open(scratch.c_str(), O_RDWR);
    if (fd < 0) ::_exit(5);
    void* p = ::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(6);
    volatile std::uint8_t byte = static_cast<const std::uint8_t*>(p)[40000];
    (void)byte;
}

void raise_sigbus(const std::string&) {
    ::raise(SIGBUS);
}

struct Outside {
    const char* name;
    void (*fault)(const std::string& scratch);
};

class FaultOutsideAGuard : public testing::TestWithParam<Outside> {};

// Handlers that hand a fault back to the one they found: they put it back, then raise the
// signal again (faulthandler's way) or let the access fault again.
struct sigaction g_found;
volatile sig_atomic_t g_handed_back = 0;
void hand_back_by_raising(int sig) {
    g_handed_back = g_handed_back + 1;
    if (g_handed_back > 1) ::_exit(99);  // passed back and forth
    ::sigaction(SIGBUS, &g_found, nullptr);
    ::raise(sig);
}
void hand_back_by_returning(int) {
    g_handed_back = g_handed_back + 1;
    if (g_handed_back > 1) ::_exit(99);
    ::sigaction(SIGBUS, &g_found, nullptr);
}

class HandedBack : public testing::TestWithParam<void (*)(int)> {};

}  // namespace

// A handler installed after the library's first read (as Python's faulthandler is) gets the
// faults outside our reads once a file is opened again, while a read of a cut file still fails
// as a read.
TEST_P(FaultOutsideAGuard, ReachesTheHandlerInstalledAfterOurs) {
    SKIP_SIGBUS_UNDER_TSAN();
    edftest::TempFile f(recording_bytes());
    edftest::TempFile scratch(edftest::ByteVec(65536, 0));
    ASSERT_TRUE(open_scanned(f.path()));  // ours is installed by now
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction theirs{};
        theirs.sa_handler = exit_42;
        sigemptyset(&theirs.sa_mask);
        ::sigaction(SIGBUS, &theirs, nullptr);
        FileRef file = open_scanned(f.path());
        if (!file || ::truncate(f.path().c_str(), 0) != 0) ::_exit(3);
        auto read = (*SignalProxy::make(file, 0)).get_physical(kSpr * 3);
        if (read || !std::holds_alternative<err::MmapFailed>(read.error())) ::_exit(4);
        GetParam().fault(scratch.path());
        ::_exit(0);
    }
    EXPECT_EQ(forktest::wait_child(pid, 20s), 42);
}

INSTANTIATE_TEST_SUITE_P(Truncation, FaultOutsideAGuard,
                         testing::Values(Outside{"Raised", raise_sigbus},
                                         Outside{"CutMap", touch_a_cut_map_of_our_own}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler over ours that hands the fault back to the one it found (raising it again, as
// faulthandler does after its report, or letting it fault again): the fault then takes the
// action it had before the library came, once, instead of going back and forth.
TEST_P(HandedBack, ByANewerHandlerTheFaultEndsTheProcess) {
    SKIP_SIGBUS_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports a fatal fault itself instead of the default action";
#endif
    edftest::TempFile f(recording_bytes());
    edftest::TempFile scratch(edftest::ByteVec(65536, 0));
    ASSERT_TRUE(open_scanned(f.path()));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction theirs{};
        theirs.sa_handler = GetParam();
        theirs.sa_flags = SA_NODEFER;
        sigemptyset(&theirs.sa_mask);
        ::sigaction(SIGBUS, &theirs, &g_found);
        if (!open_scanned(f.path())) ::_exit(3);
        touch_a_cut_map_of_our_own(scratch.path());
        ::_exit(0);
    }
    const std::optional<int> status = forktest::wait_status(pid, 20s);
    ASSERT_TRUE(status) << "the child hung";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGBUS);
}

INSTANTIATE_TEST_SUITE_P(Truncation, HandedBack,
                         testing::Values(hand_back_by_raising, hand_back_by_returning),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "Raising" : "Returning");
                         });
