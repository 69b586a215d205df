// Internal: the descriptor handling shared by the mapped open, header inspection and the writer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "velmora/base/error.hpp"

namespace velmora::posix {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes its descriptor on every path out.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct OpenedFile {
    UniqueFd fd;
    struct stat status;
};

// Opens a regular file with `access` (O_RDONLY or O_RDWR), under the rules of
// open_for_reading below.
inline Result<OpenedFile> open_regular(const std::string& path, int access) {
    if (path.find('\0') != std::string::npos)
        return fail(err::FileOpen{path, std::make_error_code(std::errc::invalid_argument)});
    UniqueFd fd(::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(err::FileOpen{path, last_error()});
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(err::FileOpen{path, last_error()});
    if (!S_ISREG(st.st_mode)) {
        const auto why =
            S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument;
        return fail(err::FileOpen{path, std::make_error_code(why)});
    }
    return OpenedFile{std::move(fd), st};
}

// Opens a regular file for reading. A path with a NUL byte would silently name a shorter path,
// so it is refused. Opening never blocks: a FIFO without a writer would otherwise hold the
// caller (and with it the interpreter) until a signal came; it is refused after the open, as
// is anything else that is not a regular file, since only a regular file can be mapped and read
// as a recording.
inline Result<OpenedFile> open_for_reading(const std::string& path) {
    return open_regular(path, O_RDONLY);
}

// Fills out completely, retrying interrupted reads; the end of the file is an error too.
inline std::error_code read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return std::make_error_code(std::errc::io_error);
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

// Writes all of `n` bytes, at the file position or at offset `at`, retrying interrupted and
// partial writes; a write that takes nothing is an error.
inline std::error_code write_all(int fd, const std::uint8_t* data, std::size_t n,
                                 std::optional<off_t> at = std::nullopt) {
    while (n > 0) {
        const ssize_t put = at ? ::pwrite(fd, data, n, *at) : ::write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (put == 0) return std::make_error_code(std::errc::io_error);
        data += put;
        if (at) *at += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace velmora::posix
