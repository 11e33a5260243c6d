#pragma once
// A fresh folder per test, removed with everything in it afterwards. Its path is UTF-8, as every path
// of the program is.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/os.hpp"

namespace vt::testing_support {

class TmpDir {
  public:
    TmpDir() {
        std::array<uint8_t, 8> tag{};
        os_random_bytes(tag);
        std::error_code ec;
        const std::u8string base = std::filesystem::temp_directory_path(ec).u8string();
        path_ = std::string(base.begin(), base.end());
        if (!path_.empty() && path_.back() != '/' && path_.back() != '\\')
            path_ += '/';
        path_ += "platform_os_" + hex_encode(tag);
        if (!create_dirs(path_))
            path_.clear();
    }
    ~TmpDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace vt::testing_support
