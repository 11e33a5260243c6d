#include <windows.h>

#include <mutex>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/win_text.hpp"

namespace vt {

Result<std::string> current_executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::unexpected(last_os_error());
        if (n < buf.size()) {
            buf.resize(n);
            return to_utf8(buf);
        }
        // A cut path fills the buffer exactly.
        if (buf.size() >= 32768)
            return std::unexpected(os_error(ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

namespace {

// Every child is in this job, which ends them when its last handle closes: when this process ends,
// however it ends. Never closed.
Result<HANDLE> children_job() {
    static HANDLE job = nullptr;
    static DWORD job_error = ERROR_SUCCESS;
    static std::once_flag once;
    std::call_once(once, [] {
        job = ::CreateJobObjectW(nullptr, nullptr);
        if (!job) {
            job_error = ::GetLastError();
            return;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            job_error = ::GetLastError();
            ::CloseHandle(job);
            job = nullptr;
        }
    });
    if (!job)
        return std::unexpected(os_error(static_cast<int>(job_error)));
    return job;
}

// Inheritable copies of the standard handles, handed to exactly one child: listing them explicitly
// keeps children started at the same time from inheriting each other's handles.
struct InheritedStreams {
    HANDLE h[3] = {nullptr, nullptr, nullptr};
    ~InheritedStreams() {
        for (HANDLE x : h)
            if (x)
                ::CloseHandle(x);
    }
};

}  // namespace

Result<ChildProcess> start_process(const std::string& program, const std::vector<std::string>& args) {
    Result<HANDLE> job = children_job();
    if (!job)
        return std::unexpected(job.error());

    const std::wstring wprogram = to_wide(program);
    // The program's own name follows the simpler argv[0] rule (quotes only), and a path holds no quote.
    std::wstring command_line = L"\"" + wprogram + L"\"";
    for (const std::string& a : args)
        command_line += L" " + quote_windows_argument(to_wide(a));

    InheritedStreams streams;
    HANDLE listed[3];
    DWORD count = 0;
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = ::GetStdHandle(which[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            continue;
        if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &streams.h[i], 0, TRUE,
                               DUPLICATE_SAME_ACCESS))
            return std::unexpected(last_os_error());
        listed[count++] = streams.h[i];
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = streams.h[0];
    si.StartupInfo.hStdOutput = streams.h[1];
    si.StartupInfo.hStdError = streams.h[2];
    // The child starts inside the job: had it been put there after its start, a parent ended in between
    // would leave it outside, running on.
    HANDLE jobs[1] = {*job};
    const DWORD attributes = count > 0 ? 2 : 1;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attributes, 0, &size);
    std::vector<unsigned char> attribute_buffer(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, attributes, 0, &size))
        return std::unexpected(last_os_error());
    if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs,
                                     nullptr, nullptr) ||
        (count > 0 && !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                   listed, count * sizeof(HANDLE), nullptr, nullptr))) {
        Error e = last_os_error();
        ::DeleteProcThreadAttributeList(si.lpAttributeList);
        return std::unexpected(e);
    }

    PROCESS_INFORMATION pi{};
    const BOOL started =
        ::CreateProcessW(wprogram.c_str(), command_line.data(), nullptr, nullptr, count > 0,
                         EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD start_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!started)
        return std::unexpected(os_error(static_cast<int>(start_error)));
    ::CloseHandle(pi.hThread);
    ChildProcess child;
    child.id_ = reinterpret_cast<intptr_t>(pi.hProcess);
    return child;
}

namespace {

HANDLE handle_of(int64_t id) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
}

}  // namespace

Result<uint32_t> wait_process(ChildProcess& child) {
    Result<std::optional<uint32_t>> status = wait_process_for(child, std::chrono::milliseconds::max());
    if (!status)
        return std::unexpected(status.error());
    return **status;
}

Result<std::optional<uint32_t>> wait_process_for(ChildProcess& child, std::chrono::milliseconds timeout) {
    if (!child.valid())
        return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    HANDLE h = handle_of(child.id_);
    const DWORD ms = timeout.count() >= static_cast<int64_t>(INFINITE) ? INFINITE
                     : timeout.count() <= 0                            ? 0
                                                                       : static_cast<DWORD>(timeout.count());
    const DWORD r = ::WaitForSingleObject(h, ms);
    if (r == WAIT_TIMEOUT)
        return std::optional<uint32_t>();
    DWORD code = 0;
    if (r != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code))
        return std::unexpected(last_os_error());
    ::CloseHandle(h);
    child.id_ = -1;
    // The exit code as it is: a crash already reads with the top bit set (0xC0000005 and the like).
    return std::optional<uint32_t>(code);
}

Result<void> kill_process(ChildProcess& child) {
    if (!child.valid())
        return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    HANDLE h = handle_of(child.id_);
    // The same status as a child killed on POSIX (0x80000000 + SIGKILL).
    if (!::TerminateProcess(h, 0x80000009u)) {
        // A child that has ended already refuses with access denied; it is as good as killed.
        Error e = last_os_error();
        if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
            return std::unexpected(e);
    }
    return {};
}

Result<void> ask_process_to_stop(ChildProcess& child) {
    // A console interrupt already reached the child with the parent; a child that has not ended by
    // the caller's deadline is ended by it.
    if (!child.valid())
        return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    return {};
}

}  // namespace vt
