#include "velmora/reading/mapped_file.hpp"

#include "base/posix.hpp"
#include "velmora/base/arith.hpp"
#include "velmora/runtime/fork.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// The header's bytes, copied out of the map so that parsing never touches a page the file may
// have lost since it was measured: the fixed header, then the signal headers its count asks
// for, each only as far as the file reaches, so the parser sees the sizes it would in the map.
Result<std::vector<std::uint8_t>> copy_header(const std::string& path, Bytes file) {
    std::vector<std::uint8_t> copy(std::min(file.size(), kFixedHeaderBytes));
    auto take = [&](std::size_t from) {
        return fault::copy(file, file.data() + from, copy.size() - from, copy.data() + from);
    };
    if (!take(0)) return fail(err::MmapFailed{path, std::make_error_code(std::errc::io_error)});
    const std::uint64_t signals = read_usize(copy, 252, 4, "num_signals").value_or(0);
    const std::size_t fixed = copy.size();
    copy.resize(std::min<std::uint64_t>(file.size(), kFixedHeaderBytes * (signals + 1)));
    if (!take(fixed)) return fail(err::MmapFailed{path, std::make_error_code(std::errc::io_error)});
    return copy;
}

Result<void> apply_variant_override(EdfHeader& header, EdfVariant given) {
    EdfVariant detected = header.variant;
    if (is_bdf_family(detected) != is_bdf_family(given)) {
        return fail(err::InvalidArgument{
            "variant",
            render("cannot override {} as {}: EDF/BDF sample size is determined by the version "
                   "field and cannot be overridden",
                   variant_name(detected), variant_name(given))});
    }
    if (given != detected) {
        header.warnings.push_back(render("variant overridden from detected {} to {}",
                                         variant_name(detected), variant_name(given)));
    }
    header.variant = given;
    return {};
}

std::uint64_t samples_into_record(double seconds_into_record, double rate, std::uint64_t spr) {
    std::int64_t k = saturating_i64(std::ceil(seconds_into_record * rate));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), spr);
}

}  // namespace

// ---- opening ------------------------------------------------------------

MappedFile::MappedFile(Token, Source source, std::optional<EdfVariant> variant, EdfHeader header,
                       RecordLayout layout)
    : source_(std::move(source)),
      requested_variant_(variant),
      header_(std::move(header)),
      layout_(std::move(layout)) {}

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
    return open_with_variant(path, std::nullopt);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_with_variant(
    const std::string& path, std::optional<EdfVariant> variant) {
    Result<Source> source = Source::map_file(path);
    if (!source) return std::unexpected(std::move(source.error()));
    return open_source(std::move(*source), variant);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_buffer(
    Bytes bytes, std::shared_ptr<const BufferOwner> owner, std::optional<EdfVariant> variant) {
    return open_source(Source::borrow(bytes, std::move(owner)), variant);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_source(
    Source source, std::optional<EdfVariant> variant) {
    const Bytes bytes = source.bytes();
    auto header_copy = copy_header(source.identity().path, bytes);
    if (!header_copy) return std::unexpected(std::move(header_copy.error()));
    auto header = EdfHeader::parse(*header_copy);
    if (!header) return std::unexpected(std::move(header.error()));
    if (variant) {
        if (auto ok = apply_variant_override(*header, *variant); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    recover_num_records_from_file_size(*header, bytes.size());
    RecordLayout layout = RecordLayout::from_header(*header);
    const bool scan_needed = has_annotation_bytes(*header, layout);

    auto file = std::make_shared<MappedFile>(Token{}, std::move(source), variant,
                                             std::move(*header), std::move(layout));
    if (scan_needed) {
        start_annotation_scan(file);
    } else {
        // Nobody else can see the file yet, so no lock is needed.
        file->state_ = state::Ready{
            AnnotationIndex::plain(file->header_.record_count(), file->header_.record_duration)};
        file->scan_finished_ = true;
    }
    return std::shared_ptr<const MappedFile>(std::move(file));
}

// ---- scans in progress, and fork() ------------------------------------------------

// Every scan in progress, each holding a share of its file until it has published. Keeping the
// shares here rather than on the scan threads' stacks lets a forked child, which has none of
// those threads, still find and finish the scans, and unmap their files afterwards.
class ScanRegistry {
  public:
    static ScanRegistry& instance() {
        // Never destroyed: scan threads may finish during exit.
        static ScanRegistry* const registry = [] {
            auto* r = new ScanRegistry;
            fork_safety::join({prepare_fork, after_fork_parent, after_fork_child});
            return r;
        }();
        return *registry;
    }

    void add(FileRef file) {
        std::lock_guard lock(mutex_);
        running_.push_back(std::move(file));
    }

    // Drops the registry's share of `file`, outside the lock: it may be the last one, and
    // unmapping takes a while.
    void remove(const MappedFile* file) {
        FileRef share;
        {
            std::lock_guard lock(mutex_);
            auto at = std::ranges::find(running_, file, &FileRef::get);
            if (at == running_.end()) return;
            share = std::move(*at);
            running_.erase(at);
        }
    }

  private:
    // No scan may hold its file's locks across fork(): the child would inherit them locked by
    // a thread it does not have. Taking them all here waits for the short critical sections
    // under way to end; nobody waits for the registry while holding one of them.
    static void prepare_fork() noexcept {
        ScanRegistry& r = instance();
        r.mutex_.lock();
        for (const FileRef& f : r.running_) {
            f->state_mutex_.lock();
            f->finished_mutex_.lock();
        }
    }

    static void after_fork_parent() noexcept {
        ScanRegistry& r = instance();
        for (const FileRef& f : r.running_) {
            f->finished_mutex_.unlock();
            f->state_mutex_.unlock();
        }
        r.mutex_.unlock();
    }

    static void after_fork_child() noexcept {
        ScanRegistry& r = instance();
        for (const FileRef& f : r.running_) {
            // Threads of the parent that were waiting on it count as waiters still and would
            // make a notification wait for them forever; a fresh one has none. The old one is
            // not destroyed, as destroying it would wait for them too.
            std::construct_at(&f->finished_cv_);
            f->finished_mutex_.unlock();
            // A read-write lock knows its writer by thread id, which the child's thread does
            // not share with the parent's: unlocking would not release it. No other thread
            // exists here, so a fresh lock is the released one.
            std::construct_at(&f->state_mutex_);
        }
        r.mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<FileRef> running_;
};

void MappedFile::start_annotation_scan(std::shared_ptr<MappedFile> self) {
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t total = self->header_.record_count();
    {
        std::unique_lock lock(self->state_mutex_);
        self->state_ = state::Scanning{progress, total};
    }
    self->scan_generation_ = fork_safety::generation();  // not yet shared: no lock needed
    ScanRegistry& registry = ScanRegistry::instance();
    const MappedFile* file = self.get();
    registry.add(std::move(self));
    try {
        file->spawn_scan_thread();
    } catch (...) {
        registry.remove(file);
        throw;
    }
}

void MappedFile::spawn_scan_thread() const {
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    std::uint64_t total = 0;
    {
        std::shared_lock lock(state_mutex_);
        const auto* scanning = std::get_if<state::Scanning>(&state_);
        if (!scanning) throw InternalError("a scan can only start while scanning");
        progress = scanning->progress;
        total = scanning->total;
    }
    progress->store(0, std::memory_order_relaxed);
    std::vector<std::string> note(1);
    note.front().reserve(256);
    auto body = [this, progress, total, note = std::move(note)]() mutable {
        run_scan(*progress, total, std::move(note));
        // The registry's share may be the last: the file can be unmapped here, so nothing
        // touches it afterwards.
        ScanRegistry::instance().remove(this);
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        throw InternalError("failed to spawn thread");
    }
}

void MappedFile::resume_orphaned_scan() const {
    const std::uint64_t now = fork_safety::generation();
    std::uint64_t was = 0;
    {
        std::lock_guard lock(finished_mutex_);
        if (scan_finished_ || scan_generation_ == now) return;
        was = std::exchange(scan_generation_, now);
    }
    bool published = false;
    {
        std::shared_lock lock(state_mutex_);
        published = std::holds_alternative<state::Ready>(state_);
    }
    // The parent forked between storing its index and raising the flag.
    if (published) {
        mark_finished();
        ScanRegistry::instance().remove(this);
        return;
    }
    try {
        spawn_scan_thread();
    } catch (...) {
        std::lock_guard lock(finished_mutex_);
        scan_generation_ = was;  // the next look tries again
        throw;
    }
}

void MappedFile::run_scan(std::atomic<std::uint64_t>& progress, std::uint64_t total,
                          std::vector<std::string> note) const {
    // The note was allocated before the thread started, so reporting a failure, out of memory
    // above all, allocates nothing: a file whose scan failed must never look clean.
    std::string& text = note.front();
    auto failed_with = [&text](std::string_view why) noexcept {
        constexpr std::string_view prefix = "annotation scan failed: ";
        text.assign(prefix);
        text.append(why.substr(0, text.capacity() - prefix.size()));
    };
    try {
        auto index = AnnotationIndex::build_with_progress(data(), header_, layout_, progress,
                                                          [this] { return current_size(); });
        if (index) {
            publish(std::move(*index));
            return;
        }
        failed_with(message(index.error()));
    } catch (const std::bad_alloc&) {
        failed_with("out of memory");
    } catch (const std::exception& e) {
        // Nothing may escape a detached thread, and a failed scan must still publish so that
        // waiters wake up.
        failed_with(e.what());
    }
    // Uniform onsets: the fallback itself allocates nothing.
    AnnotationIndex fallback = AnnotationIndex::plain(total, header_.record_duration);
    fallback.warnings = std::move(note);
    publish(std::move(fallback));
}

void MappedFile::publish(AnnotationIndex index) const {
    {
        std::unique_lock lock(state_mutex_);
        state_ = state::Ready{std::move(index)};
    }
    // Only after Ready is stored: whoever sees the flag finds the index.
    mark_finished();
}

void MappedFile::mark_finished() const {
    std::lock_guard lock(finished_mutex_);
    scan_finished_ = true;
    finished_cv_.notify_all();
}

// ---- reading the map ----------------------------------------------------------

std::unexpected<EdfError> MappedFile::vanished() const {
    return fail(err::MmapFailed{path(), std::make_error_code(std::errc::io_error)});
}

std::uint64_t MappedFile::current_size() const {
    const FileIdentity& id = identity();
    struct stat st {};
    if (!id.in_memory && ::stat(path().c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == id.device &&
        static_cast<std::uint64_t>(st.st_ino) == id.inode)
        return static_cast<std::uint64_t>(st.st_size);
    return fault::backed_prefix(data());
}

// ---- the scan as seen by readers -----------------------------------------

std::pair<std::uint64_t, std::uint64_t> MappedFile::scan_progress() const {
    resume_orphaned_scan();
    std::shared_lock lock(state_mutex_);
    if (const auto* s = std::get_if<state::Scanning>(&state_))
        return {s->progress->load(std::memory_order_relaxed), s->total};
    if (const auto* r = std::get_if<state::Ready>(&state_)) {
        std::uint64_t n = r->index.record_onsets.size();
        return {n, n};
    }
    return {0, 0};
}

bool MappedFile::annotations_ready() const {
    resume_orphaned_scan();
    std::lock_guard lock(finished_mutex_);
    return scan_finished_;
}

void MappedFile::wait_for_annotations() const {
    std::unique_lock lock(finished_mutex_);
    if (scan_finished_) return;
    if (scan_generation_ != fork_safety::generation()) {
        lock.unlock();
        resume_orphaned_scan();
        lock.lock();
    }
    finished_cv_.wait(lock, [this] { return scan_finished_; });
}

// ---- time mapping -------------------------------------------------------

double MappedFile::record_onset(std::uint64_t r) const {
    double onset = 0;
    record_onsets(r, std::span<double>(&onset, 1));
    return onset;
}

void MappedFile::record_onsets(std::uint64_t first, std::span<double> out) const {
    auto nominal = [&](std::uint64_t r) {
        return static_cast<double>(r) * header_.record_duration;
    };
    if (!is_discontinuous(header_.variant)) {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = nominal(first + k);
        return;
    }
    with_annotations([&](const AnnotationIndex& index) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            const std::uint64_t r = first + k;
            out[k] = r < index.record_onsets.size() ? index.record_onsets[r] : nominal(r);
        }
    });
}

std::pair<std::uint64_t, std::uint64_t> MappedFile::sample_range_for_time(std::size_t signal,
                                                                          double start,
                                                                          double end) const {
    if (signal >= header_.signals.size()) throw InternalError("signal index out of range");
    if (header_.num_records <= 0) return {0, 0};
    const std::uint64_t spr = header_.signals[signal].samples_per_record;
    const auto nr = static_cast<std::uint64_t>(header_.num_records);
    const double d = header_.record_duration;
    const std::uint64_t total = saturating_mul(nr, spr);
    const double rate = d == 0 ? 0.0 : static_cast<double>(spr) / d;

    const double s = start >= 0 ? start : 0.0;  // negatives and NaN become 0
    const double e = end >= 0 ? end : 0.0;
    if (!(s < e)) return {0, 0};

    // The index never changes once Ready, so bisecting under the read lock gives what a copy
    // would, without copying every onset per call.
    return with_annotations(
        [&](const AnnotationIndex& index) -> std::pair<std::uint64_t, std::uint64_t> {
            const RecordOnsets& o = index.record_onsets;
            if (o.empty()) {
                // A scan that stopped at record 0. The start is held to the total as the end is,
                // so that the range never runs backwards.
                return {std::min(total, saturating_u64(s * rate)),
                        std::min(total, saturating_u64(e * rate))};
            }
            const std::uint64_t n = o.size();
            const std::uint64_t D = o.partition_point([&](double onset) { return s >= onset + d; });
            const std::uint64_t C = o.partition_point([&](double onset) { return onset < e; });
            if (C == 0) return {0, 0};
            const std::uint64_t L = std::min(C - 1, nr - 1);
            const std::uint64_t F = std::min({D, n - 1, nr - 1});
            if (F > C - 1) return {0, 0};  // the whole interval lies in a gap
            const std::uint64_t a = samples_into_record(s - o[F], rate, spr);
            const std::uint64_t b = samples_into_record(e - o[L], rate, spr);
            return {std::min(total, saturating_add(saturating_mul(F, spr), a)),
                    std::min(total, saturating_add(saturating_mul(L, spr), b))};
        });
}

// ---- locating samples ---------------------------------------------------


Result<Bytes> MappedFile::signal_bytes(std::uint64_t record, std::size_t signal) const {
    const std::uint64_t count = header_.record_count();
    const Bytes file = data();
    const auto record_end = checked_mul_add(record + 1, layout_.record_bytes, header_.header_bytes);
    if (record >= count || !record_end || *record_end > file.size())
        return fail(err::RecordOutOfRange{record, count});
    return signal_in_record(file.subspan(*record_end - layout_.record_bytes, layout_.record_bytes),
                            layout_, signal);
}

}  // namespace velmora
