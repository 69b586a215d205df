// Where the bytes of an open file live: a read-only map of a file (RAII over mmap/munmap), or a
// buffer borrowed from its owner (a Python buffer export, for example), which the source keeps
// alive for as long as it exists.
//
// Thread rules: a Source is immutable once made; its bytes may be read from any thread. The last
// share of a borrowed buffer's owner may go on any thread, so an owner's destructor must be
// safe to run anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/base/error.hpp"
#include "velmora/base/text.hpp"

namespace velmora {

// What messages name where a path would be, for a file read from memory.
inline constexpr std::string_view kMemoryName = "<memory>";

// RAII owner of a read-only mapping.
class Mapping {
  public:
    Mapping() = default;
    Mapping(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
    Mapping& operator=(Mapping&& o) noexcept;
    ~Mapping();
    Bytes bytes() const { return {data_, size_}; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Keeps a borrowed buffer valid until it is destroyed.
class BufferOwner {
  public:
    virtual ~BufferOwner() = default;
};

// Where an open file came from: the path it was opened by and the file that path named then;
// for a buffer, kMemoryName and no device or inode.
struct FileIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool in_memory = false;
    // The path made absolute against the working directory of the open, so that the file can
    // be opened again elsewhere; empty for a buffer.
    std::string location;
};

class Source {
  public:
    // Maps the whole regular file at `path`: FileOpen, or MmapFailed naming the path.
    static Result<Source> map_file(const std::string& path);
    // `bytes` stay valid while `owner` lives; the source holds a share of it.
    static Source borrow(Bytes bytes, std::shared_ptr<const BufferOwner> owner);

    Source(Source&&) noexcept = default;
    Source& operator=(Source&&) noexcept = default;

    Bytes bytes() const { return owner_ ? borrowed_ : map_.bytes(); }
    const FileIdentity& identity() const { return identity_; }
    // The owner of a borrowed buffer; null for a map.
    const std::shared_ptr<const BufferOwner>& owner() const { return owner_; }

  private:
    Source() = default;
    FileIdentity identity_;
    Mapping map_;
    Bytes borrowed_;
    std::shared_ptr<const BufferOwner> owner_;
};

}  // namespace velmora
