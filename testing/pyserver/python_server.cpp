#include "testing/pyserver/python_server.hpp"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include <direct.h>
#include <io.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hex.hpp"
#include "platform/os.hpp"
#include "platform/win_text.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>

#ifndef VT_PYTHON
#define VT_PYTHON "python3"
#endif

namespace vt::testing {

#ifdef _WIN32
// A random name, not _mktemp's: that one offers only 26 names per process id, and Wine reuses ids.
Result<std::string> make_server_dir(const std::string& name) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<uint8_t, 8> random{};
        if (auto r = os_random_bytes(random); !r)
            return std::unexpected(r.error());
        const std::string dir = (base / (name + "-" + hex_encode(random))).string();
        if (_mkdir(dir.c_str()) == 0)
            return dir;
        if (errno != EEXIST)
            return fail("cannot make the folder {}: {}", dir, std::strerror(errno));
    }
    return fail("cannot make a folder for {} in {}", name, base.string());
}

namespace {

// Under Wine the interpreter is the build machine's own, a Unix program: it is started by its DOS path
// and given Unix paths. Wine's kernel32 has both translations; Windows has neither and needs none.
std::wstring program_path(const std::string& path) {
    using ToDos = WCHAR*(CDECL*)(LPCSTR);
    auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (to_dos && path.starts_with('/')) {
        if (WCHAR* dos = to_dos(path.c_str())) {
            std::wstring out(dos);
            ::HeapFree(::GetProcessHeap(), 0, dos);
            return out;
        }
    }
    return to_wide(path);
}

std::string argument_path(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix && path.size() > 1 && path[1] == ':') {
        if (char* unix_path = to_unix(to_wide(path).c_str())) {
            std::string out(unix_path);
            ::HeapFree(::GetProcessHeap(), 0, unix_path);
            return out;
        }
    }
    return path;
}

std::wstring quoted(const std::wstring& arg) {
    return quote_windows_argument(arg);
}

int handle_int(HANDLE h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}
HANDLE int_handle(int v) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v));
}

// Wine starts a Unix program with the caller's own Unix standard streams, whatever handles it is given,
// and hands back no handle that follows its life. So the interpreter runs behind a shell there: its
// output goes to a file in the server's folder, and its input is a pipe from a loop that ends when a stop
// file appears. Such servers are known by their negative ids.
std::mutex wine_servers_lock;
std::map<int, std::string> wine_servers;  // id -> stop file (Unix path)
int next_wine_server = -2;

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") != nullptr;
}

Result<ServerProcess> start_unix_python_server(const char* python, const char* script,
                                               const std::string& script_path, const std::string& log_path,
                                               std::string_view what) {
    const std::filesystem::path dir = std::filesystem::path(script_path).parent_path();
    const std::filesystem::path out = dir / "server-output.txt";
    const std::string stop = argument_path((dir / "server-stop").string());
    std::filesystem::remove(out);
    std::filesystem::remove(dir / "server-stop");
    const std::wstring shell = program_path("/bin/sh");
    const std::wstring loop =
        L"(while [ ! -e \"$6\" ]; do sleep 0.05; done) | exec \"$0\" -I -S \"$1\" \"$2\" \"$3\" >\"$4\" "
        L"2>\"$5\"";
    std::wstring command = quoted(shell) + L" -c " + quoted(loop);
    for (const std::string& a :
         {std::string(python), argument_path(script), argument_path(script_path), argument_path(log_path),
          argument_path(out.string()), argument_path((dir / "server-errors.txt").string()), stop})
        command += L" " + quoted(to_wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return fail("{} did not start: error {}", what, ::GetLastError());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    int id;
    {
        std::lock_guard lock(wine_servers_lock);
        id = next_wine_server--;
        wine_servers[id] = stop;
    }
    ServerProcess server{id, -1, 0};
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(out);
        if (std::getline(in, line) && !in.eof())
            break;
        line.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (line.rfind("PORT ", 0) != 0) {
        stop_python_server(server, std::chrono::milliseconds(0));
        std::ifstream errors(dir / "server-errors.txt");
        std::string first;
        std::getline(errors, first);
        return fail("{} did not start: {}", what, line.empty() ? first : line);
    }
    server.port = std::stoi(line.substr(5));
    return server;
}

}  // namespace

Result<ServerProcess> start_python_server(const char* python, const char* script,
                                          const std::string& script_path, const std::string& log_path,
                                          std::string_view what) {
    if (under_wine() && std::string_view(python).starts_with('/'))
        return start_unix_python_server(python, script, script_path, log_path, what);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0))
        return fail("pipe failed");
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) {
        ::CloseHandle(in_read);
        ::CloseHandle(in_write);
        return fail("pipe failed");
    }
    // Our ends stay ours.
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    const std::wstring exe = program_path(python);
    // Isolated mode without site packages: faster to start, and nothing of the user's setup applies.
    std::wstring command = quoted(exe) + L" -I -S";
    for (const std::string& a : {argument_path(script), argument_path(script_path), argument_path(log_path)})
        command += L" " + quoted(to_wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const bool started =
        ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    if (!started) {
        ::CloseHandle(in_write);
        ::CloseHandle(out_read);
        return fail("{} did not start: error {}", what, ::GetLastError());
    }
    ::CloseHandle(pi.hThread);
    ServerProcess server{handle_int(pi.hProcess), handle_int(in_write), 0};

    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(out_read, &c, 1, &n, nullptr) && n == 1 && c != '\n')
        line += c;
    ::CloseHandle(out_read);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.rfind("PORT ", 0) != 0) {
        stop_python_server(server, std::chrono::milliseconds(0));
        return fail("{} did not start: {}", what, line);
    }
    server.port = std::stoi(line.substr(5));
    return server;
}

void stop_python_server(ServerProcess& server, std::chrono::milliseconds grace) {
    if (server.pid <= -2) {
        std::string stop;
        {
            std::lock_guard lock(wine_servers_lock);
            if (auto it = wine_servers.find(server.pid); it != wine_servers.end()) {
                stop = it->second;
                wine_servers.erase(it);
            }
        }
        // The loop sees it and closes the interpreter's input (a Unix path: written through drive Z:).
        if (!stop.empty())
            std::ofstream(std::filesystem::path(program_path(stop))) << "";
        (void)grace;
        server.pid = -1;
        return;
    }
    if (server.stdin_fd != -1)
        ::CloseHandle(int_handle(server.stdin_fd));
    server.stdin_fd = -1;
    if (server.pid == -1)
        return;
    HANDLE process = int_handle(server.pid);
    // Under Wine a Unix child's handle is signalled at once; it ends on its closed input all the same.
    if (::WaitForSingleObject(process, static_cast<DWORD>(grace.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
    }
    ::CloseHandle(process);
    server.pid = -1;
}

#else
Result<std::string> make_server_dir(const std::string& name) {
    std::string dir = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return fail("mkdtemp failed");
    return dir;
}

Result<ServerProcess> start_python_server(const char* python, const char* script,
                                          const std::string& script_path, const std::string& log_path,
                                          std::string_view what) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return fail("pipe failed");
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return fail("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        return fail("fork failed");
    }
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // Isolated mode without site packages: faster to start, and nothing of the user's setup applies.
        execlp(python, "python3", "-I", "-S", "-B", script, script_path.c_str(), log_path.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    ServerProcess server{pid, to_child[1], 0};

    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(from_child[0]);
    if (line.rfind("PORT ", 0) != 0) {
        stop_python_server(server, std::chrono::milliseconds(0));
        return fail("{} did not start: {}", what, line);
    }
    server.port = std::stoi(line.substr(5));
    return server;
}

void stop_python_server(ServerProcess& server, std::chrono::milliseconds grace) {
    if (server.stdin_fd >= 0)
        close(server.stdin_fd);
    server.stdin_fd = -1;
    if (server.pid <= 0)
        return;
    int status = 0;
    const auto steps = grace.count() / 10;
    for (long i = 0; i < steps && waitpid(server.pid, &status, WNOHANG) == 0; ++i)
        usleep(10 * 1000);
    if (waitpid(server.pid, &status, WNOHANG) == 0) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, &status, 0);
    }
    server.pid = -1;
}

#endif

namespace {

constexpr const char* kScriptFile = "/script.json";
constexpr const char* kLogFile = "/requests.log";

}  // namespace

Result<std::unique_ptr<PythonServer>> PythonServer::start(const char* script, std::string_view script_json,
                                                          std::string_view what) {
    auto dir = make_server_dir("vt-pyserver");
    if (!dir)
        return fail("{}: {}", what, dir.error().full());
    std::unique_ptr<PythonServer> server(new PythonServer());
    server->dir_ = *dir;
    const std::string script_path = server->dir_ + kScriptFile;
    const std::string log_path = server->dir_ + kLogFile;
    std::ofstream(script_path) << script_json;
    std::ofstream(log_path).close();
    auto process = start_python_server(VT_PYTHON, script, script_path, log_path, what);
    if (!process)
        return std::unexpected(std::move(process.error()));
    server->process_ = *process;
    return server;
}

PythonServer::~PythonServer() {
    // A server that does not stop on its closed input within a few seconds is killed.
    stop_python_server(process_, std::chrono::milliseconds(5000));
    // Only the files named here: under Wine the server's shell loop still has to see its stop file,
    // which stays in the folder with the server's output.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(dir_ + kScriptFile, ignored);
        std::filesystem::remove(dir_ + kLogFile, ignored);
        std::filesystem::remove(dir_, ignored);
    }
}

std::string PythonServer::url() const {
    return "http://127.0.0.1:" + std::to_string(process_.port);
}

std::vector<std::string> PythonServer::logged_requests() const {
    // The server may be writing a line right now: only the lines it has ended count.
    std::ifstream log(dir_ + kLogFile);
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

}  // namespace vt::testing
