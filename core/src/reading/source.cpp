#include "velmora/reading/source.hpp"
#include "velmora/base/result.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/posix.hpp"

namespace velmora {

// ---- Mapping ------------------------------------------------------------

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Mapping::~Mapping() {
    if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// ---- Source -------------------------------------------------------------

Result<Source> Source::map_file(const std::string& path) {
    // The descriptor is closed on every way out: the map outlives it.
    VELMORA_TRY_ASSIGN(auto opened, posix::open_for_reading(path));
    const struct stat& st = opened.status;
    Source source;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    source.identity_ =
        FileIdentity{path, static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), false, ec ? path : absolute.string()};
    if (st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
        return fail(err::MmapFailed{path, std::make_error_code(std::errc::file_too_large)});
    auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a zero length; an empty file is simply an empty range.
    if (size == 0) return source;

    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened.fd.get(), 0);
    if (p == MAP_FAILED) return fail(err::MmapFailed{path, posix::last_error()});
    // Only a hint for the sequential annotation scan; a refusal changes nothing.
    ::madvise(p, size, MADV_WILLNEED);
    source.map_ = Mapping{static_cast<const std::uint8_t*>(p), size};
    return source;
}

Source Source::borrow(Bytes bytes, std::shared_ptr<const BufferOwner> owner) {
    Source source;
    source.identity_ = FileIdentity{std::string(kMemoryName), 0, 0, true, {}};
    source.borrowed_ = bytes;
    source.owner_ = std::move(owner);
    // A buffer without an owner would be a dangling one; an empty owner still marks it borrowed.
    if (!source.owner_) source.owner_ = std::make_shared<const BufferOwner>();
    return source;
}

}  // namespace velmora
