#include "velmora/facade/file.hpp"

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
#include "velmora/format/fields.hpp"
#include "velmora/runtime/pool.hpp"
#include "velmora/base/text.hpp"

namespace velmora {

// ---- header questions and label search --------------------------------------

std::uint64_t EdfFile::num_records() const {
    return header().record_count();
}

double EdfFile::duration() const {
    return static_cast<double>(header().record_count()) * header().record_duration;
}

std::vector<std::string_view> EdfFile::signal_labels() const {
    std::vector<std::string_view> labels;
    labels.reserve(header().signals.size());
    for (const SignalHeader& s : header().signals) labels.emplace_back(s.label);
    return labels;
}

Result<SignalProxy> EdfFile::signal_by_label(std::string_view label) const {
    const auto& signals = header().signals;
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (signals[i].label == label) return SignalProxy::make(file_, i);
    return fail(err::SignalNotFound{std::string(label)});
}

Result<SignalProxy> EdfFile::signal(std::size_t index) const {
    return SignalProxy::make(file_, index);
}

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

std::vector<std::size_t> EdfFile::ordinary_signal_indices() const {
    const auto& signals = header().signals;
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (!signals[i].is_annotation) found.push_back(i);
    return found;
}

std::vector<std::string> EdfFile::warnings() const {
    std::vector<std::string> all = header().warnings;
    file_->with_annotations([&](const AnnotationIndex& index) {
        all.insert(all.end(), index.warnings.begin(), index.warnings.end());
    });
    return all;
}

// ---- page reads ---------------------------------------------------------------

namespace {

std::uint64_t saturating_offset(std::uint64_t base, std::uint64_t count, std::uint64_t size) {
    return saturating_add(base, saturating_mul(count, size));
}

// Asks the kernel to fetch the records of the window in bulk before the workers fault them in
// page by page. Uniform record timing even for "+D" files: it is only a hint.
void advise_read_ahead(const MappedFile& file, double start_sec, double end_sec) {
    const EdfHeader& h = file.header();
    const double d = h.record_duration;
    if (d <= 0) return;
    const std::uint64_t first = saturating_u64(start_sec / d);
    const std::uint64_t last = std::min(saturating_u64(std::ceil(end_sec / d)), h.record_count());
    const Bytes data = file.data();
    const std::uint64_t record_bytes = file.layout().record_bytes;
    const std::uint64_t from = saturating_offset(h.header_bytes, first, record_bytes);
    const std::uint64_t to =
        std::min<std::uint64_t>(data.size(), saturating_offset(h.header_bytes, last, record_bytes));
    if (from >= to) return;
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
    if (use_time) return file.sample_range_for_time(proxy.signal_index(), start_sec, end_sec);
    return proxy.flat_range(start_sec, end_sec);
}

template <class T>
Result<Samples<T>> read_window(const FileRef& file, std::size_t index, double start_sec,
                               double end_sec, bool use_time) {
    Result<SignalProxy> proxy = SignalProxy::make(file, index);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    const auto [first, last] = window_samples(*file, *proxy, start_sec, end_sec, use_time);
    if (first >= last || first >= proxy->num_samples()) return Samples<T>{};
    auto samples = uninitialized_samples<T>(last - first);  // the read writes every sample
    Result<void> ok;
    if constexpr (std::is_same_v<T, double>)
        ok = proxy->read_physical(first, last, samples);
    else
        ok = proxy->read_digital(first, last, samples);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return samples;
}

template <class T>
Result<std::vector<Samples<T>>> read_page_of(const FileRef& file, double start_sec, double end_sec,
                                             std::span<const std::size_t> signals, bool use_time) {
    advise_read_ahead(*file, start_sec, end_sec);
    return pool::parallel_map<Samples<T>>(signals.size(), [&](std::size_t i) {
        return read_window<T>(file, signals[i], start_sec, end_sec, use_time);
    });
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

EdfMetadata metadata_of(const EdfHeader& h) {
    EdfMetadata m;
    m.variant = h.variant;
    m.num_signals = h.num_signals;
    m.num_records = h.num_records;
    m.record_duration = h.record_duration;
    m.duration = static_cast<double>(h.record_count()) * h.record_duration;
    m.patient_id = h.patient_id;
    m.recording_id = h.recording_id;
    m.signal_labels.reserve(h.signals.size());
    m.sample_rates.reserve(h.signals.size());
    for (const SignalHeader& s : h.signals) {
        m.signal_labels.push_back(s.label);
        m.sample_rates.push_back(s.sample_rate(h.record_duration));
    }
    return m;
}

}  // namespace

Result<EdfMetadata> EdfFile::inspect(const std::string& path) {
    Result<posix::OpenedFile> opened = posix::open_for_reading(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const posix::UniqueFd& fd = opened->fd;

    std::vector<std::uint8_t> buffer(256);
    if (auto ec = posix::read_exact(fd.get(), buffer.data(), 256))
        return fail(err::FileOpen{path, ec});
    Result<std::uint64_t> num_signals = file::read_usize(buffer, 252, 4, "num_signals");
    if (!num_signals) return std::unexpected(std::move(num_signals.error()));
    if (*num_signals == 0) return fail(err::NoSignals{});

    const std::uint64_t header_size = 256 * (*num_signals + 1);  // a 4-digit count cannot overflow
    buffer.resize(header_size);
    if (auto ec = posix::read_exact(fd.get(), buffer.data() + 256, header_size - 256))
        return fail(err::FileOpen{path, ec});

    Result<EdfHeader> header = EdfHeader::parse(buffer);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->num_records < 0)
        recover_num_records_from_file_size(*header, 
            static_cast<std::uint64_t>(opened->status.st_size));
    return metadata_of(*header);
}

}  // namespace velmora
