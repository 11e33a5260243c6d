/*
 * Program entry: sets up the console and argument text, then runs main_entry.
 */
#include "app/startup.hpp"
#include "platform/console_mode.hpp"
#include "platform/program_args.hpp"

int main(int argc, char** argv) {
    vt::console_use_utf8();
    const vt::ProgramArgs args(argc, argv);
    return vt::main_entry(args.argc(), args.argv());
}
