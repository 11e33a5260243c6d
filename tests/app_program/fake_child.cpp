// A validation child stand-in: "--y7s-check G ..." ends by G (0 passes, 1 fails, 2 is killed by a
// signal, 6 runs on until a stop request ends it, 7 ignores stop requests and runs on, others exit
// with G). Before ending it writes its arguments to $FAKE_CHILD_DIR/args-G and its process id to
// $FAKE_CHILD_DIR/started-G, then waits until $FAKE_CHILD_COUNT children have started, so that children run
// one after the other never get past the wait (status 3). On Windows "killed" is ended with an access
// violation's status, as a crashed child would be.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--y7s-check")
        return 2;
    const int gpu = std::atoi(argv[2]);
    const char* dir_env = std::getenv("FAKE_CHILD_DIR");
    const char* count_env = std::getenv("FAKE_CHILD_COUNT");
    if (!dir_env || !count_env)
        return 4;
    const std::filesystem::path dir(dir_env);
    {
        std::ofstream args(dir / ("args-" + std::to_string(gpu)));
        for (int i = 1; i < argc; ++i)
            args << argv[i] << "\n";
    }
    if (gpu == 7)
        ::signal(SIGTERM, SIG_IGN);
    // The mark appears whole, by a rename: whoever sees it can read the id, and a child 7 seen started
    // already ignores stop requests.
    const std::filesystem::path mark = dir / ("started-" + std::to_string(gpu));
    const std::filesystem::path partial = dir / ("starting-" + std::to_string(gpu));
    std::ofstream(partial) <<
#ifdef _WIN32
        ::GetCurrentProcessId();
#else
        ::getpid();
#endif
    std::filesystem::rename(partial, mark);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int started = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            started += entry.path().filename().string().starts_with("started-");
        if (started >= std::atoi(count_env))
            break;
        if (std::chrono::steady_clock::now() > deadline)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (gpu == 2) {
#ifdef _WIN32
        ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
#else
        ::raise(SIGKILL);
#endif
    }
    if (gpu == 6 || gpu == 7)
        std::this_thread::sleep_for(std::chrono::seconds(60));
    return gpu;
}
