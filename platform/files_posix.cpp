#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace vt {
namespace {

// Closes the descriptor on every path out of a function.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0)
        return std::unexpected(last_os_error());
    std::vector<uint8_t> out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    while (true) {
        ssize_t got = ::read(f.fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());
        }
        if (got == 0)
            break;
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

Result<void> write_file(const std::string& path, std::span<const uint8_t> bytes) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0)
        return std::unexpected(last_os_error());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems only report a failed write (quota, network) at close.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        return std::unexpected(last_os_error());
    return {};
}

Result<void> create_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return std::unexpected(os_error(ec.value()));
    return {};
}

Result<void> rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

}  // namespace vt
