#include "velmora/reading/mapped_file.hpp"
#include "velmora/base/result.hpp"

#include "base/posix.hpp"
#include "velmora/base/arith.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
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
    VELMORA_TRY_ASSIGN(auto source, Source::map_file(path));
    return open_source(std::move(source), variant);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_buffer(
    Bytes bytes, std::shared_ptr<const BufferOwner> owner, std::optional<EdfVariant> variant) {
    return open_source(Source::borrow(bytes, std::move(owner)), variant);
}

Result<std::shared_ptr<const MappedFile>> MappedFile::open_source(
    Source source, std::optional<EdfVariant> variant) {
    // Another handler may have taken over bus errors since the last open (Python's
    // faulthandler does): the reads of this file, the scan's among them, need ours on top. A
    // borrowed buffer may be a map of a file too.
    fault::ensure_handler();
    const Bytes bytes = source.bytes();
    VELMORA_TRY_ASSIGN(auto header_copy, copy_header(source.identity().path, bytes));
    VELMORA_TRY_ASSIGN(auto header, EdfHeader::parse(header_copy));
    if (variant) {
        if (auto ok = apply_variant_override(header, *variant); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    recover_num_records_from_file_size(header, bytes.size());
    RecordLayout layout = RecordLayout::from_header(header);
    const bool scan_needed = has_annotation_bytes(header, layout);

    auto file = std::make_shared<MappedFile>(Token{}, std::move(source), variant, std::move(header),
                                             std::move(layout));
    if (scan_needed) {
        start_annotation_scan(file);
    } else {
        // Nobody else can see the file yet, so no lock is needed.
        file->state_ = state::Ready{
            AnnotationIndex::plain(file->header_.record_count(), file->header_.record_duration)};
        file->scan_finished_.store(true, std::memory_order_relaxed);
    }
    return std::shared_ptr<const MappedFile>(std::move(file));
}

// ---- reading the map ----------------------------------------------------------

std::unexpected<EdfError> MappedFile::vanished() const {
    return fail(err::MmapFailed{path(), std::make_error_code(std::errc::io_error)});
}

std::uint64_t MappedFile::current_size() const {
    const FileIdentity& id = identity();
    struct stat st{};
    if (!id.in_memory && ::stat(path().c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == id.device &&
        static_cast<std::uint64_t>(st.st_ino) == id.inode)
        return static_cast<std::uint64_t>(st.st_size);
    return fault::backed_prefix(data());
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
