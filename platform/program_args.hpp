#pragma once
// The program's command-line arguments as UTF-8 texts, for main to hand on. On POSIX they are argv
// as given; on Windows main's argv is in the ANSI code page, so they come from the wide command line.

#include <string>
#include <vector>

namespace vt {

class ProgramArgs {
  public:
    ProgramArgs(int argc, char** argv);
    ProgramArgs(const ProgramArgs&) = delete;
    ProgramArgs& operator=(const ProgramArgs&) = delete;

    int argc() const { return static_cast<int>(args_.size()); }
    // argc() texts followed by a null pointer, as main's argv; valid while this object lives.
    const char* const* argv() const { return pointers_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<const char*> pointers_;
};

}  // namespace vt
