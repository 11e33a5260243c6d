#pragma once
// UTF-8 texts of the program to and from the UTF-16 texts of the Windows calls (Windows only).

#include <string>
#include <string_view>

namespace vt {

// Malformed input becomes U+FFFD rather than failing: a text the program holds is UTF-8 already.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// One argument as the C runtime and CommandLineToArgvW split a command line.
std::wstring quote_windows_argument(std::wstring_view arg);

}  // namespace vt
