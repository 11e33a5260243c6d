#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/win_text.hpp"

namespace vt {
namespace {

// Closes the handle on every path out of a function.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

// Chunks small enough for the DWORD counts of ReadFile and WriteFile.
constexpr DWORD kChunk = 1u << 20;

}  // namespace

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
    Handle f{::CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE)
        return std::unexpected(last_os_error());
    std::vector<uint8_t> out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(f.h, &size) && size.QuadPart > 0)
        out.reserve(static_cast<size_t>(size.QuadPart));
    std::vector<uint8_t> chunk(65536);
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(f.h, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
            return std::unexpected(last_os_error());
        if (got == 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
}

Result<void> write_file(const std::string& path, std::span<const uint8_t> bytes) {
    Handle f{::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE)
        return std::unexpected(last_os_error());
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kChunk));
        DWORD wrote = 0;
        if (!::WriteFile(f.h, bytes.data() + done, want, &wrote, nullptr))
            return std::unexpected(last_os_error());
        done += wrote;
    }
    // A network share may only report a failed write when the handle is closed.
    HANDLE h = f.h;
    f.h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h))
        return std::unexpected(last_os_error());
    return {};
}

namespace {

// ERROR_DIRECTORY ("the directory name is invalid") when something other than a folder is in the way.
DWORD make_dir(const std::filesystem::path& dir) {
    if (::CreateDirectoryW(dir.c_str(), nullptr))
        return ERROR_SUCCESS;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(dir.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? ERROR_SUCCESS
                   : ERROR_DIRECTORY;
    }
    if (err == ERROR_PATH_NOT_FOUND) {
        const std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            return err;
        if (DWORD up = make_dir(parent); up != ERROR_SUCCESS)
            return up;
        return ::CreateDirectoryW(dir.c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
    }
    // A drive root ("C:\") refuses creation with access denied even though it exists.
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_SUCCESS;
    return err;
}

}  // namespace

Result<void> create_dirs(const std::string& path) {
    // Separators at the end would make every parent look like the folder itself.
    std::filesystem::path dir(to_wide(path));
    while (!dir.empty() && !dir.has_filename() && dir.has_relative_path())
        dir = dir.parent_path();
    if (DWORD err = make_dir(dir); err != ERROR_SUCCESS)
        return std::unexpected(os_error(static_cast<int>(err)));
    return {};
}

Result<void> rename_replace(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_os_error());
    return {};
}

}  // namespace vt
