#pragma once
// Names of threads as debuggers and process listings show them.

#include <string_view>

namespace vt {

// Names the calling thread. Linux keeps at most 15 bytes of the name, so a longer one is cut there.
void set_current_thread_name(std::string_view name);

}  // namespace vt
