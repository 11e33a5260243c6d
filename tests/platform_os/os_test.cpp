/*
 * Checks three system services against an independent reading of each: thread names through the
 * system's own query, library loading through known system libraries, and the local time through
 * the C runtime. Each test stands alone, and the expected values differ by system where the
 * systems do.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "platform/dynlib.hpp"
#include "platform/os.hpp"
#include "platform/thread_name.hpp"
#ifdef _WIN32
#include "platform/win_text.hpp"

// In mingw-w64's import library but in none of its headers.
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#endif

namespace vt {
namespace {

// The calling thread's name as process tools read it.
std::string current_thread_name() {
#ifdef _WIN32
    PWSTR description = nullptr;
    if (FAILED(::GetThreadDescription(::GetCurrentThread(), &description)))
        return "unreadable";
    // The system allocates the description, so it is copied to UTF-8 before being freed.
    std::string name = to_utf8(description);
    ::LocalFree(description);
    return name;
#else
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0)
        return "unreadable";
    return name;
#endif
}

TEST(Os, ThreadNames) {
    const std::string long_name = "y7relay é☃ and more";
#ifdef _WIN32
    const std::string kept = long_name;  // whole, in UTF-16
#else
    // Linux keeps 15 bytes and a terminating zero. Here é takes two bytes and ☃ three, so the cut
    // falls after "y7relay é☃ a", between characters.
    const std::string kept = long_name.substr(0, 15);
#endif
    std::string short_seen, long_seen;
    // A thread of its own keeps the test runner's name unchanged, and joining it makes both
    // strings ready to read.
    std::thread([&] {
        set_current_thread_name("gpu0");
        short_seen = current_thread_name();
        set_current_thread_name(long_name);
        long_seen = current_thread_name();
    }).join();
    EXPECT_EQ(short_seen, "gpu0");
    EXPECT_EQ(long_seen, kept);
}

TEST(Os, LibrariesByTheSystemSearch) {
#ifdef _WIN32
    const char* present = "kernel32.dll";
    const char* symbol = "GetCurrentProcessId";
#else
    const char* present = "libc.so.6";
    const char* symbol = "getpid";
#endif
    LibraryHandle lib = library_open(present);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(library_symbol(lib, symbol), nullptr);
    EXPECT_EQ(library_symbol(lib, "vt_no_such_symbol"), nullptr);
    EXPECT_EQ(library_open("vt-no-such-library-é"), nullptr);
    // A null handle, as a failed open returns, gives a null symbol.
    EXPECT_EQ(library_symbol(nullptr, symbol), nullptr);
}

TEST(Os, LocalTimeOfDayIsTheRuntimesLocalTime) {
    // Read on both sides of the runtime's reading; a second boundary in between gives another try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const TimeOfDay before = local_time_of_day();
        const std::time_t now = std::time(nullptr);
        const std::tm* tm = std::localtime(&now);
        ASSERT_NE(tm, nullptr);
        const TimeOfDay after = local_time_of_day();
        // Equal seconds on both sides place the runtime's reading in that same second, so all
        // three fields must match. A step from 10:59:59 to 11:00:00 would change every field and
        // is tried again.
        if (before.second != after.second)
            continue;
        EXPECT_EQ(before.hour, tm->tm_hour);
        EXPECT_EQ(before.minute, tm->tm_min);
        EXPECT_EQ(before.second, tm->tm_sec);
        return;
    }
    // Running out of attempts fails the test, since nothing was compared.
    FAIL() << "the second never stood still";
}

}  // namespace
}  // namespace vt
