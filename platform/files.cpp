#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace vt {
namespace {

// Index of the first byte that does not start a well-formed UTF-8 sequence, or npos.
size_t first_invalid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence_len(s, i);
        if (n == 0)
            return i;
        i += n;
    }
    return std::string_view::npos;
}

}  // namespace

Result<std::string> read_file_text(const std::string& path) {
    Result<std::vector<uint8_t>> bytes = read_file_bytes(path);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (size_t bad = first_invalid_utf8(text); bad != std::string::npos)
        return fail("invalid UTF-8 at byte {}", bad);
    return text;
}

Result<void> write_file(const std::string& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vt
