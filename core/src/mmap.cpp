/*
 * Maps an EDF/BDF file read-only into memory, parses its header and record layout, and keeps an
 * annotation index that a detached thread builds while readers already use the bytes.
 * MappedFile::open_with_variant maps the file, parses the header and optionally retypes it, then
 * either starts the scan or stores a plain index at once. The scan thread holds a shared_ptr to
 * the file, so the mapping lives until the scan and every reader let go. state_, guarded by
 * state_mutex_, goes from Scanning to Ready; scan_finished_, guarded by finished_mutex_ and
 * finished_cv_, is set only after Ready is stored. Time-to-sample mapping and record byte lookup
 * read the header, the layout and that index.
 */
#include "velmora/mmap.hpp"

#include "posix.hpp"
#include "velmora/arith.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

// Fails with MmapFailed when fstat or mmap fails, and with file_too_large when st_size is negative
// or does not fit size_t; a zero-byte file yields an empty Mapping instead of a map.
Result<Mapping> map_whole_file(const std::string& path) {
    // The descriptor is closed on every way out: the map outlives it.
    Result<posix::UniqueFd> opened = posix::open_for_reading(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const posix::UniqueFd& fd = *opened;

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(err::MmapFailed{path, posix::last_error()});
    if (st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
        return fail(err::MmapFailed{path, std::make_error_code(std::errc::file_too_large)});
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a zero length; an empty file is simply an empty range.
    if (size == 0) return Mapping{};

    // A read-only private mapping of the whole file from offset 0; the returned Mapping owns it
    // and unmaps it when destroyed.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return fail(err::MmapFailed{path, posix::last_error()});
    // Only a hint for the sequential annotation scan; a refusal changes nothing.
    ::madvise(p, size, MADV_WILLNEED);
    return Mapping{static_cast<const std::uint8_t*>(p), size};
}

// Allows a relabel within one family but refuses a switch between the EDF and BDF families, which
// would change the sample size. Only a real change leaves a warning on the header; overriding with
// the detected variant adds none.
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

// Counts the samples of a record whose times k / rate fall strictly before seconds_into_record,
// held to [0, spr]. With rate 256 and spr 256: 0.25 s gives 64, 0.251 s gives ceil(64.256) = 65, a
// negative time gives 0 and 1.5 s gives 256.
std::uint64_t samples_into_record(double seconds_into_record, double rate, std::uint64_t spr) {
    std::int64_t k = saturating_i64(std::ceil(seconds_into_record * rate));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), spr);
}

}  // namespace

// ---- Mapping ------------------------------------------------------------

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        // The current mapping is released before the other's is taken over; a Mapping with null
        // data or zero size owns nothing and is not unmapped.
        if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        // The source is left empty, so its own destructor unmaps nothing.
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Mapping::~Mapping() {
    if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// ---- opening ------------------------------------------------------------

MappedFile::MappedFile(Token, Mapping map, EdfHeader header, RecordLayout layout)
    : map_(std::move(map)), header_(std::move(header)), layout_(std::move(layout)) {}

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::string& path) {
    return open_with_variant(path, std::nullopt);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_with_variant(
    const std::string& path, std::optional<EdfVariant> variant) {
    auto map = map_whole_file(path);
    if (!map) return std::unexpected(std::move(map.error()));

    auto header = EdfHeader::parse(map->bytes());
    if (!header) return std::unexpected(std::move(header.error()));
    if (variant) {
        if (auto ok = apply_variant_override(*header, *variant); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    // Runs after any override and before the layout is built, so RecordLayout, the scan and
    // record_count all see the count this leaves.
    header->recover_num_records_from_file_size(map->bytes().size());
    RecordLayout layout = RecordLayout::from_header(*header);
    // Decided before the header is moved into the file object; true only when records have bytes
    // and at least one signal is an annotation channel.
    const bool scan_needed = has_annotation_bytes(*header, layout);

    auto file = std::make_shared<MappedFile>(Token{}, std::move(*map), std::move(*header),
                                             std::move(layout));
    if (scan_needed) {
        // The scan thread takes its own share, so the file survives even if the caller drops it
        // mid-scan.
        file->start_annotation_scan(file);
    } else {
        // Nobody else can see the file yet, so no lock is needed.
        file->state_ = state::Ready{
            AnnotationIndex::plain(file->header_.record_count(), file->header_.record_duration)};
        file->scan_finished_ = true;
    }
    return std::shared_ptr<const MappedFile>(std::move(file));
}

void MappedFile::start_annotation_scan(std::shared_ptr<MappedFile> self) {
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t total = header_.record_count();
    {
        std::unique_lock lock(state_mutex_);
        // Scanning is stored before the thread starts, so readers see a Scanning state with the
        // real total from the moment open returns.
        state_ = state::Scanning{progress, total};
    }
    // The const share keeps the mapping, header and layout alive until run_scan returns; the
    // counter is shared with state_ so scan_progress can read it.
    auto body = [self = std::shared_ptr<const MappedFile>(std::move(self)), progress,
                 total]() mutable {
        self->run_scan(*progress, total);
        // The last share may go here, unmapping the file on this thread.
        self.reset();
        progress.reset();
    };
    try {
        // Completion is reported only through publish; a failure to spawn surfaces from open as
        // InternalError.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        throw InternalError("failed to spawn thread");
    }
}

// Ends in one publish on every path: the built index on success, otherwise a plain index of total
// uniform onsets plus a warning naming the failure, or an empty index if even that throws.
void MappedFile::run_scan(std::atomic<std::uint64_t>& progress, std::uint64_t total) const {
    std::string failure;
    try {
        auto index = AnnotationIndex::build_with_progress(data(), header_, layout_, progress);
        if (index) {
            publish(std::move(*index));
            return;
        }
        failure = message(index.error());
    } catch (const std::exception& e) {
        // Nothing may escape a detached thread, and a failed scan must still publish so that
        // waiters wake up.
        failure = e.what();
    }
    AnnotationIndex fallback;
    try {
        fallback = AnnotationIndex::plain(total, header_.record_duration);
        fallback.warnings.push_back(render("annotation scan failed: {}", failure));
    } catch (const std::exception&) {
        fallback = AnnotationIndex{};
    }
    publish(std::move(fallback));
}

// Two locks: state_mutex_ is a shared mutex for state_, while finished_mutex_ pairs with
// finished_cv_ for waiters.
void MappedFile::publish(AnnotationIndex index) const {
    {
        std::unique_lock lock(state_mutex_);
        state_ = state::Ready{std::move(index)};
    }
    // Only after Ready is stored: whoever sees the flag finds the index.
    std::lock_guard lock(finished_mutex_);
    scan_finished_ = true;
    finished_cv_.notify_all();
}

// ---- the scan as seen by readers -----------------------------------------

std::pair<std::uint64_t, std::uint64_t> MappedFile::scan_progress() const {
    // A shared lock, so progress readers never block each other.
    std::shared_lock lock(state_mutex_);
    if (const auto* s = std::get_if<state::Scanning>(&state_))
        return {s->progress->load(std::memory_order_relaxed), s->total};
    if (const auto* r = std::get_if<state::Ready>(&state_)) {
        // Once Ready, done and total are both the onset count, reading as complete.
        std::uint64_t n = r->index.record_onsets.size();
        return {n, n};
    }
    return {0, 0};
}

bool MappedFile::annotations_ready() const {
    std::lock_guard lock(finished_mutex_);
    return scan_finished_;
}

void MappedFile::wait_for_annotations() const {
    std::unique_lock lock(finished_mutex_);
    // The predicate form covers spurious wakeups and returns at once if publish already ran.
    finished_cv_.wait(lock, [this] { return scan_finished_; });
}

// ---- time mapping -------------------------------------------------------

double MappedFile::record_onset(std::uint64_t r) const {
    // Non-discontinuous variants always use r * record_duration. For discontinuous ones the
    // scanned onset is used where the index has one, otherwise the nominal value, as for a record
    // past a scan that stopped early.
    double nominal = static_cast<double>(r) * header_.record_duration;
    if (!is_discontinuous(header_.variant)) return nominal;
    return with_annotations([&](const AnnotationIndex& index) {
        return r < index.record_onsets.size() ? index.record_onsets[r] : nominal;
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
    // A zero record duration gives rate 0, so no time reaches into a record.
    const double rate = d == 0 ? 0.0 : static_cast<double>(spr) / d;

    const double s = start >= 0 ? start : 0.0;  // negatives and NaN become 0
    const double e = end >= 0 ? end : 0.0;
    // Also rejects an empty or reversed interval, and a NaN end already turned into 0.
    if (!(s < e)) return {0, 0};

    // The index never changes once Ready, so bisecting under the read lock gives what a copy
    // would, without copying every onset per call.
    return with_annotations(
        [&](const AnnotationIndex& index) -> std::pair<std::uint64_t, std::uint64_t> {
            const std::vector<double>& o = index.record_onsets;
            if (o.empty()) {
                // A scan that stopped at record 0. The start is held to the total as the end is,
                // so that the range never runs backwards.
                return {std::min(total, saturating_u64(s * rate)),
                        std::min(total, saturating_u64(e * rate))};
            }
            const std::uint64_t n = o.size();
            // D is the first record whose end, onset + d, lies after s; C counts the records
            // starting before e. Both bisections need the onsets in nondecreasing order.
            const auto first_ending_after_start =
                std::ranges::partition_point(o, [&](double onset) { return s >= onset + d; });
            const auto first_starting_at_end =
                std::ranges::partition_point(o, [&](double onset) { return onset < e; });
            const auto D = static_cast<std::uint64_t>(first_ending_after_start - o.begin());
            const auto C = static_cast<std::uint64_t>(first_starting_at_end - o.begin());
            // No record starts before e.
            if (C == 0) return {0, 0};
            // L is the last record starting before e and F the first one not over by s, both held
            // to existing onsets and to num_records.
            const std::uint64_t L = std::min(C - 1, nr - 1);
            const std::uint64_t F = std::min({D, n - 1, nr - 1});
            if (F > C - 1) return {0, 0};  // the whole interval lies in a gap
            // With d 1, spr 256 and onsets {0, 1, 5, 6}: s 0.5, e 5.5 gives D 0, C 3, F 0, L 2, a
            // = b = 128, so {128, 640}; s 2.5, e 4 gives D 2, C 2 and F 2 > 1, a gap.
            const std::uint64_t a = samples_into_record(s - o[F], rate, spr);
            const std::uint64_t b = samples_into_record(e - o[L], rate, spr);
            return {std::min(total, saturating_add(saturating_mul(F, spr), a)),
                    std::min(total, saturating_add(saturating_mul(L, spr), b))};
        });
}

// ---- locating samples ---------------------------------------------------

Result<Bytes> signal_in_record(Bytes record, const RecordLayout& layout, std::size_t signal) {
    // Yields the bytes of one signal inside a record: samples_per_record * bytes_per_sample bytes
    // from its offset, refused as InvalidSignalField when that end overflows or passes
    // record_bytes or the given span.
    if (signal >= layout.signal_offsets.size())
        return fail(err::SignalOutOfRange{signal, layout.signal_offsets.size()});
    const std::uint64_t offset = layout.signal_offsets[signal];
    const std::uint64_t length =
        saturating_mul(layout.samples_per_record[signal], layout.bytes_per_sample);
    // Computes offset + length with overflow reported as an empty result.
    const auto end = checked_mul_add(1, offset, length);
    if (!end || *end > layout.record_bytes || *end > record.size()) {
        return fail(err::InvalidSignalField{
            signal, "samples",
            render("record data too short: need {} bytes at offset {}", length, offset)});
    }
    return record.subspan(offset, length);
}

Result<Bytes> MappedFile::signal_bytes(std::uint64_t record, std::size_t signal) const {
    const std::uint64_t count = header_.record_count();
    const Bytes file = data();
    // Record r ends at header_bytes + (r + 1) * record_bytes: with 768 and 1000, record 2 spans
    // 2768 to 3768. A record past the mapped bytes, as in a truncated file, is reported as out of
    // range rather than read.
    const auto record_end = checked_mul_add(record + 1, layout_.record_bytes, header_.header_bytes);
    if (record >= count || !record_end || *record_end > file.size())
        return fail(err::RecordOutOfRange{record, count});
    return signal_in_record(file.subspan(*record_end - layout_.record_bytes, layout_.record_bytes),
                            layout_, signal);
}

}  // namespace velmora
