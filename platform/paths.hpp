#pragma once
// Paths as UTF-8 texts, joined with the system's own separator.

#include <string>
#include <string_view>

namespace vt {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// `folder` followed by `name` (a relative name), with one separator between them: "." and "a" give
// "./a" (".\a" on Windows), an empty folder gives `name` alone, and a folder that already ends with a
// separator (or, on Windows, a bare drive such as "C:") gets none added.
std::string path_join(std::string_view folder, std::string_view name);

}  // namespace vt
