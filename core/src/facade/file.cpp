/*
 * Implements EdfFile's header queries, label search and page reads over a shared mapped file, plus
 * inspection of the header alone from a path or a memory buffer. A page read first turns the time
 * window into one flat sample range per requested signal (windows_of). It then advises the kernel
 * to prefetch the records covered and decodes each signal's range as a task on the pool into that
 * signal's buffer. The *_into variants fill spans the caller supplies, each exactly as long as its
 * window, so page_windows or page_lengths gives the sizes first. inspect reads only the header
 * bytes from the descriptor and maps nothing.
 */
#include "velmora/facade/file.hpp"
#include "velmora/base/result.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/posix.hpp"
#include "velmora/base/text.hpp"
#include "velmora/format/fields.hpp"
#include "velmora/runtime/pool.hpp"

namespace velmora {

// ---- header questions and label search --------------------------------------

std::uint64_t EdfFile::num_records() const {
    return header().record_count();
}

double EdfFile::start_offset() const {
    // Taken from the annotation index, not from the header fields.
    return file_->with_annotations([](const AnnotationIndex& index) { return index.first_onset; });
}

double EdfFile::duration() const {
    // Example: 3600 records of 1.0 s give 3600.0 seconds.
    return static_cast<double>(header().record_count()) * header().record_duration;
}

// The views point into the header's labels and stay valid only while the file's header does.
std::vector<std::string_view> EdfFile::signal_labels() const {
    std::vector<std::string_view> labels;
    labels.reserve(header().signals.size());
    for (const SignalHeader& s : header().signals) labels.emplace_back(s.label);
    return labels;
}

// The match is exact, byte for byte, and the first one wins when labels repeat.
Result<SignalProxy> EdfFile::signal_by_label(std::string_view label) const {
    const auto& signals = header().signals;
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (signals[i].label == label) return SignalProxy::make(file_, i);
    return fail(err::SignalNotFound{std::string(label)});
}

Result<SignalProxy> EdfFile::signal(std::size_t index) const {
    return SignalProxy::make(file_, index);
}

// When exact is false, both sides are fully lowercased and the query is looked for as a substring.
// For example, "eeg" matches "EEG Fpz-Cz". An empty query matches every signal.
std::vector<std::size_t> EdfFile::find_all_signals(std::string_view label, bool exact) const {
    const auto& signals = header().signals;
    std::vector<std::size_t> found;
    if (exact) {
        for (std::size_t i = 0; i < signals.size(); ++i)
            if (signals[i].label == label) found.push_back(i);
        return found;
    }
    const std::string query = to_lower_full(label);
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (to_lower_full(signals[i].label).find(query) != std::string::npos) found.push_back(i);
    return found;
}

// Indices of every signal whose is_annotation flag is false, in header order.
std::vector<std::size_t> EdfFile::ordinary_signal_indices() const {
    const auto& signals = header().signals;
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (!signals[i].is_annotation) found.push_back(i);
    return found;
}

std::vector<std::string> EdfFile::warnings() const {
    // Header warnings come first, followed by those from the annotation index.
    std::vector<std::string> all = header().warnings;
    file_->with_annotations([&](const AnnotationIndex& index) {
        all.insert(all.end(), index.warnings.begin(), index.warnings.end());
    });
    return all;
}

// ---- page reads ---------------------------------------------------------------

namespace {

std::uint64_t saturating_offset(std::uint64_t base, std::uint64_t count, std::uint64_t size) {
    // Saturating arithmetic clamps a huge record count instead of letting it wrap into a small
    // offset.
    return saturating_add(base, saturating_mul(count, size));
}

// Asks the kernel to fetch the records of the window in bulk before the workers fault them in
// page by page. Uniform record timing even for "+D" files: it is only a hint.
void advise_read_ahead(const MappedFile& file, double start_sec, double end_sec) {
    const EdfHeader& h = file.header();
    const double d = h.record_duration;
    // A zero or negative record duration gives no record numbers, so no advice is sent.
    if (d <= 0) return;
    const std::uint64_t first = saturating_u64(start_sec / d);
    // Example: with d = 1 s, a window from 10.2 to 20.5 covers records 10 through 20, so first is
    // 10 and last is 21. last is capped at the record count.
    const std::uint64_t last = std::min(saturating_u64(std::ceil(end_sec / d)), h.record_count());
    const Bytes data = file.data();
    const std::uint64_t record_bytes = file.layout().record_bytes;
    const std::uint64_t from = saturating_offset(h.header_bytes, first, record_bytes);
    const std::uint64_t to =
        std::min<std::uint64_t>(data.size(), saturating_offset(h.header_bytes, last, record_bytes));
    if (from >= to) return;
    // The masking below assumes the page size is a power of two.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uint8_t* begin = data.data() + from;
    // Back to the page start by pointer arithmetic, so that the pointer keeps its provenance.
    const std::uint8_t* aligned = begin - (reinterpret_cast<std::uintptr_t>(begin) & (page - 1));
    // The advice changes no result; its failure is of no interest.
    (void)::madvise(const_cast<std::uint8_t*>(aligned),
                    (to - from) + static_cast<std::size_t>(begin - aligned), MADV_WILLNEED);
}

// The flat sample range of one signal for the window.
std::pair<std::uint64_t, std::uint64_t> window_samples(const MappedFile& file,
                                                       const SignalProxy& proxy, double start_sec,
                                                       double end_sec, bool use_time) {
    // With use_time the file turns seconds into samples itself; otherwise the proxy's flat_range
    // does it.
    if (use_time) return file.sample_range_for_time(proxy.signal_index(), start_sec, end_sec);
    return proxy.flat_range(start_sec, end_sec);
}

using Window = std::pair<std::uint64_t, std::uint64_t>;

Result<PageWindows> windows_of(const FileRef& file, double start_sec, double end_sec,
                               std::span<const std::size_t> signals, bool use_time) {
    // The page keeps its own copy of the signal list, so the caller's span need not outlive it.
    PageWindows page{start_sec, end_sec, {signals.begin(), signals.end()}, {}};
    page.windows.reserve(signals.size());
    for (std::size_t index : signals) {
        // Any invalid index fails the whole page before anything is allocated.
        VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file, index));
        const auto [first, last] = window_samples(*file, proxy, start_sec, end_sec, use_time);
        // An empty or inverted window, or one that starts past the signal's last sample, becomes
        // (0,0). It then reads nothing and gets an empty buffer.
        if (first >= last || first >= proxy.num_samples())
            page.windows.emplace_back(0, 0);
        else
            page.windows.emplace_back(first, last);
    }
    return page;
}

// Decodes every window into its buffer, one signal per task on the pool (on this thread for a
// short page).
template <class T>
Result<void> read_windows(const FileRef& file, std::span<const std::size_t> signals,
                          const std::vector<Window>& windows, std::span<const std::span<T>> out) {
    std::uint64_t samples = 0;
    // The summed sample count lets each_sized judge whether the page is short enough to run on
    // this thread.
    for (const auto& [first, last] : windows) samples = saturating_add(samples, last - first);
    return pool::each_sized(signals.size(), samples, [&](std::size_t i) -> Result<void> {
        const auto [first, last] = windows[i];
        // Empty windows are skipped before any proxy is built.
        if (first == last) return {};
        VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file, signals[i]));
        // A double buffer gets physical values; any other T gets the raw digital values.
        if constexpr (std::is_same_v<T, double>)
            return proxy.read_physical(first, last, out[i]);
        else
            return proxy.read_digital(first, last, out[i]);
    });
}

template <class T>
Result<std::vector<Samples<T>>> read_page_of(const FileRef& file, double start_sec, double end_sec,
                                             std::span<const std::size_t> signals, bool use_time) {
    // The window plan is built before the prefetch advice and before any allocation, so a bad
    // index costs nothing.
    VELMORA_TRY_ASSIGN(auto plan, windows_of(file, start_sec, end_sec, signals, use_time));
    advise_read_ahead(*file, start_sec, end_sec);
    std::vector<Samples<T>> page;
    std::vector<std::span<T>> spans;
    page.reserve(signals.size());
    spans.reserve(signals.size());
    for (const auto& [first, last] : plan.windows) {
        // Overwritten whole by the read; a fresh mapping is faulted in by the task that fills it.
        page.push_back(uninitialized_samples<T>(last - first));
        // The spans refer to page's buffers, so the read fills the returned samples in place.
        spans.emplace_back(page.back());
    }
    // On failure the partly filled page is dropped and only the error is returned.
    if (auto ok = read_windows<T>(file, signals, plan.windows, spans); !ok)
        return std::unexpected(std::move(ok.error()));
    return page;
}

template <class T>
Result<void> read_page_into_of(const FileRef& file, const PageWindows& page,
                               std::span<const std::span<T>> out) {
    // Every size is checked before any read starts. An empty window needs an empty buffer.
    if (out.size() != page.signals.size())
        return fail(err::InvalidArgument{"out", "one buffer per signal is needed"});
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i].size() != page.windows[i].second - page.windows[i].first)
            return fail(err::InvalidArgument{"out", "a buffer does not hold its window exactly"});
    advise_read_ahead(*file, page.start_sec, page.end_sec);
    return read_windows<T>(file, page.signals, page.windows, out);
}

}  // namespace

Result<std::vector<Samples<double>>> EdfFile::read_page(double start_sec, double end_sec,
                                                        std::span<const std::size_t> signals,
                                                        bool use_time) const {
    return read_page_of<double>(file_, start_sec, end_sec, signals, use_time);
}

Result<std::vector<Samples<std::int32_t>>> EdfFile::read_page_digital(
    double start_sec, double end_sec, std::span<const std::size_t> signals, bool use_time) const {
    return read_page_of<std::int32_t>(file_, start_sec, end_sec, signals, use_time);
}

// These are the buffer sizes that read_page_into expects, in signal order.
std::vector<std::uint64_t> PageWindows::lengths() const {
    std::vector<std::uint64_t> out;
    out.reserve(windows.size());
    for (const auto& [first, last] : windows) out.push_back(last - first);
    return out;
}

Result<PageWindows> EdfFile::page_windows(double start_sec, double end_sec,
                                          std::span<const std::size_t> signals,
                                          bool use_time) const {
    return windows_of(file_, start_sec, end_sec, signals, use_time);
}

Result<void> EdfFile::read_page_into(const PageWindows& page,
                                     std::span<const std::span<double>> out) const {
    return read_page_into_of<double>(file_, page, out);
}

Result<void> EdfFile::read_page_digital_into(const PageWindows& page,
                                             std::span<const std::span<std::int32_t>> out) const {
    return read_page_into_of<std::int32_t>(file_, page, out);
}

Result<void> EdfFile::read_page_into(double start_sec, double end_sec,
                                     std::span<const std::size_t> signals, bool use_time,
                                     std::span<const std::span<double>> out) const {
    // This overload builds a fresh plan on every call; keeping a PageWindows and reusing it avoids
    // that.
    VELMORA_TRY_ASSIGN(auto page, page_windows(start_sec, end_sec, signals, use_time));
    return read_page_into(page, out);
}

Result<void> EdfFile::read_page_digital_into(double start_sec, double end_sec,
                                             std::span<const std::size_t> signals, bool use_time,
                                             std::span<const std::span<std::int32_t>> out) const {
    VELMORA_TRY_ASSIGN(auto page, page_windows(start_sec, end_sec, signals, use_time));
    return read_page_digital_into(page, out);
}

Result<std::vector<std::uint64_t>> EdfFile::page_lengths(double start_sec, double end_sec,
                                                         std::span<const std::size_t> signals,
                                                         bool use_time) const {
    VELMORA_TRY_ASSIGN(auto page, page_windows(start_sec, end_sec, signals, use_time));
    return page.lengths();
}

// ---- multi-signal views --------------------------------------------------------

std::vector<SignalGroup> EdfFile::signal_groups() const {
    return velmora::signal_groups(*file_);
}

Result<SignalGroup> EdfFile::signal_group(std::span<const std::size_t> indices) const {
    return SignalGroup::from_indices(*file_, indices);
}

Result<Proxy2D> EdfFile::proxy_2d(SignalGroup group, PadMode pad) const {
    return Proxy2D::make(file_, std::move(group), pad);
}

Result<Proxy3D> EdfFile::proxy_3d(SignalGroup group) const {
    return Proxy3D::make(file_, std::move(group));
}

// ---- header-only inspection ----------------------------------------------------

namespace file {

Result<std::uint64_t> read_usize(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                                 std::string_view name) {
    return velmora::read_usize(bytes, offset, width, name);
}

}  // namespace file

namespace {

// duration is computed as in EdfFile::duration, and each sample rate comes from its signal's
// header and the record duration.
EdfMetadata metadata_of(const EdfHeader& h) {
    EdfMetadata m;
    m.variant = h.variant;
    m.num_signals = h.num_signals;
    m.num_records = h.num_records;
    m.record_duration = h.record_duration;
    m.duration = static_cast<double>(h.record_count()) * h.record_duration;
    m.patient_id = h.patient_id;
    m.recording_id = h.recording_id;
    m.start_datetime = h.start_datetime;
    m.warnings = h.warnings;
    m.signal_labels.reserve(h.signals.size());
    m.sample_rates.reserve(h.signals.size());
    for (const SignalHeader& s : h.signals) {
        m.signal_labels.push_back(s.label);
        m.sample_rates.push_back(s.sample_rate(h.record_duration));
    }
    return m;
}

// The facts of a whole header read into `header_bytes`, of a file of `size` bytes.
Result<EdfMetadata> metadata_from(Bytes header_bytes, std::uint64_t size) {
    VELMORA_TRY_ASSIGN(auto header, EdfHeader::parse(header_bytes));
    // A negative record count is handed to recover_num_records_from_file_size before any derived
    // value is computed from it.
    if (header.num_records < 0) recover_num_records_from_file_size(header, size);
    EdfMetadata meta = metadata_of(header);
    meta.size = size;
    return meta;
}

}  // namespace

Result<EdfMetadata> EdfFile::inspect(const std::string& path) {
    VELMORA_TRY_ASSIGN(auto opened, posix::open_for_reading(path));
    const posix::UniqueFd& fd = opened.fd;

    // The fixed part of the header is the first 256 bytes. The signal count is the 4-character
    // field at bytes 252..255.
    std::vector<std::uint8_t> buffer(256);
    if (auto ec = posix::read_exact(fd.get(), buffer.data(), 256))
        return fail(err::FileOpen{path, ec});
    VELMORA_TRY_ASSIGN(auto num_signals, file::read_usize(buffer, 252, 4, "num_signals"));
    // Zero signals are refused before the header size is computed from the count.
    if (num_signals == 0) return fail(err::NoSignals{});

    const std::uint64_t header_size = 256 * (num_signals + 1);  // a 4-digit count cannot overflow
    // Example: 3 signals give 256 * 4 = 1024 header bytes.
    buffer.resize(header_size);
    // A file that ends before the whole header makes read_exact report an I/O error.
    if (auto ec = posix::read_exact(fd.get(), buffer.data() + 256, header_size - 256))
        return fail(err::FileOpen{path, ec});

    // The file size comes from the fstat done at open time.
    return metadata_from(buffer, static_cast<std::uint64_t>(opened.status.st_size));
}

// Follows the same two stages as inspect, but copies from memory instead of reading a descriptor.
Result<EdfMetadata> EdfFile::inspect_buffer(Bytes bytes) {
    auto copy_out = [&](std::vector<std::uint8_t>& out, std::size_t from) -> Result<void> {
        // The buffer's full target size is checked against the input before anything is copied.
        if (bytes.size() < out.size()) return fail(err::FileTooSmall{out.size(), bytes.size()});
        // from skips the part already copied, so the second call copies only the per-signal part.
        if (!fault::copy(bytes, bytes.data() + from, out.size() - from, out.data() + from))
            return fail(err::MmapFailed{std::string(kMemoryName),
                                        std::make_error_code(std::errc::io_error)});
        return {};
    };
    std::vector<std::uint8_t> buffer(256);
    if (auto ok = copy_out(buffer, 0); !ok) return std::unexpected(std::move(ok.error()));
    VELMORA_TRY_ASSIGN(auto num_signals, file::read_usize(buffer, 252, 4, "num_signals"));
    if (num_signals == 0) return fail(err::NoSignals{});
    buffer.resize(256 * (num_signals + 1));  // a 4-digit count cannot overflow
    if (auto ok = copy_out(buffer, 256); !ok) return std::unexpected(std::move(ok.error()));
    return metadata_from(buffer, bytes.size());
}

}  // namespace velmora
