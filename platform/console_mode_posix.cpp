#include <unistd.h>

#include <atomic>

#include "platform/console_mode.hpp"

namespace vt {
namespace {

// A terminal here always interprets escape sequences; the mode is kept per stream so that callers
// read back what they set, as they would from a real console.
constexpr uint32_t kDefaultMode = 0x0003;  // processed output, wrap at end of line
std::atomic<uint32_t> modes[2] = {kDefaultMode, kDefaultMode};

int fd_of(StdStream s) {
    return s == StdStream::output ? STDOUT_FILENO : STDERR_FILENO;
}
std::atomic<uint32_t>& mode_of(StdStream s) {
    return modes[s == StdStream::output ? 0 : 1];
}

}  // namespace

std::optional<uint32_t> console_get_mode(StdStream stream) {
    if (::isatty(fd_of(stream)) != 1)
        return std::nullopt;
    return mode_of(stream).load();
}

bool console_set_mode(StdStream stream, uint32_t mode) {
    if (::isatty(fd_of(stream)) != 1)
        return false;
    mode_of(stream).store(mode);
    return true;
}

void console_use_utf8() {}

}  // namespace vt
