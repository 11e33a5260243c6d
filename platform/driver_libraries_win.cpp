#include <windows.h>

#include <shlobj.h>

#include <string>

#include "platform/driver_libraries.hpp"

namespace vt {
namespace {

// The system folder, e.g. C:\Windows\System32; empty when the system does not say.
std::wstring system_folder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);  // n counts the terminator when the buffer is too small
    }
}

// The Program Files folder as the system records it, not as the environment (which the parent
// process chooses) says; the default location when the system does not say.
std::wstring program_files_folder() {
    PWSTR path = nullptr;
    std::wstring folder = L"C:\\Program Files";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = path;
    ::CoTaskMemFree(path);
    return folder;
}

// A library by full path; the libraries it imports come from its own folder and the system folder.
LibraryHandle open_full_path(const std::wstring& path) {
    return reinterpret_cast<LibraryHandle>(::LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

LibraryHandle open_from_system_folder(const wchar_t* name) {
    const std::wstring folder = system_folder();
    if (folder.empty())
        return nullptr;
    return open_full_path(folder + L"\\" + name);
}

}  // namespace

LibraryHandle open_driver_library() {
    return open_from_system_folder(L"nvcuda.dll");
}

LibraryHandle open_nvml_library() {
    if (LibraryHandle lib = open_from_system_folder(L"nvml.dll"))
        return lib;
    return open_full_path(program_files_folder() + L"\\NVIDIA Corporation\\NVSMI\\nvml.dll");
}

}  // namespace vt
