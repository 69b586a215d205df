// The annotation scan of an open file: started at open on a thread of its own, published once,
// waited for by readers, and resumed in a forked child that lost the thread.
#include "velmora/reading/mapped_file.hpp"

#include "velmora/runtime/fork.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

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
    // No scan may hold its file's state lock across fork(): the child would inherit it locked
    // by a thread it does not have. Taking them all here waits for the short critical sections
    // under way to end; nobody waits for the registry while holding one of them. A file that
    // has left the registry has finished, and its state lock is never taken again.
    static void prepare_fork() noexcept {
        ScanRegistry& r = instance();
        r.mutex_.lock();
        for (const FileRef& f : r.running_) f->state_mutex_.lock();
    }

    static void after_fork_parent() noexcept {
        ScanRegistry& r = instance();
        for (const FileRef& f : r.running_) f->state_mutex_.unlock();
        r.mutex_.unlock();
    }

    static void after_fork_child() noexcept {
        ScanRegistry& r = instance();
        // A read-write lock knows its writer by thread id, which the child's thread does not
        // share with the parent's: unlocking would not release it. No other thread exists
        // here, so a fresh lock is the released one.
        for (const FileRef& f : r.running_) std::construct_at(&f->state_mutex_);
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
    self->scan_generation_.store(fork_safety::generation(), std::memory_order_relaxed);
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
    if (scan_finished_.load(std::memory_order_acquire)) return;
    const std::uint64_t now = fork_safety::generation();
    std::uint64_t was = scan_generation_.load(std::memory_order_acquire);
    // Only the first to swap in this generation starts the scan again.
    if (was == now || !scan_generation_.compare_exchange_strong(was, now)) return;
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
        scan_generation_.store(was, std::memory_order_release);  // the next look tries again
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
    scan_finished_.store(true, std::memory_order_release);
    scan_finished_.notify_all();
}

// ---- the scan as seen by readers -----------------------------------------

std::pair<std::uint64_t, std::uint64_t> MappedFile::scan_progress() const {
    resume_orphaned_scan();
    auto of_ready = [](const state::Ready& r) -> std::pair<std::uint64_t, std::uint64_t> {
        const std::uint64_t n = r.index.record_onsets.size();
        return {n, n};
    };
    if (scan_finished_.load(std::memory_order_acquire))
        return of_ready(std::get<state::Ready>(state_));
    std::shared_lock lock(state_mutex_);
    if (const auto* s = std::get_if<state::Scanning>(&state_))
        return {s->progress->load(std::memory_order_relaxed), s->total};
    if (const auto* r = std::get_if<state::Ready>(&state_)) return of_ready(*r);
    return {0, 0};
}

bool MappedFile::annotations_ready() const {
    resume_orphaned_scan();
    return scan_finished_.load(std::memory_order_acquire);
}

void MappedFile::wait_for_annotations() const {
    if (scan_finished_.load(std::memory_order_acquire)) return;
    resume_orphaned_scan();
    while (!scan_finished_.load(std::memory_order_acquire))
        scan_finished_.wait(false, std::memory_order_acquire);
}

}  // namespace velmora
