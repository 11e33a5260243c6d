#pragma once
// What the readers of a peer's JSON (pool frames, HTTP bodies) share: how deep it may nest, and how a
// place in it is named.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vt {

// Nesting bound of arrays and objects, the outermost one counted. Anything deeper is refused, so that
// no later recursive walk (a dump, a copy) can exhaust a thread's stack.
inline constexpr int kJsonMaxDepth = 128;

// The nesting depth at a reader's place in a peer's JSON. Both readers (pool frames, HTTP bodies) count
// with it, so that they apply the one bound and refuse at the container that passes it.
class JsonNesting {
  public:
    // False when the container being entered is one level too deep.
    [[nodiscard]] bool enter() { return ++depth_ <= kJsonMaxDepth; }
    void leave() { --depth_; }

  private:
    int depth_ = 0;
};

// " at line {l} column {c}" for the point after the first `consumed` bytes of `text`.
inline std::string json_position_suffix(std::string_view text, size_t consumed) {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, consumed - line_start);
}

}  // namespace vt
