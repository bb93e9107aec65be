/*
 * Parses the command line, prints the help text or the version when asked, and otherwise runs the
 * model on the system's files, all inside guarded_main under the program's name.
 */
#include <cstdio>

#include "physregressors.h"
#include "run.h"
#include "version.h"

static int body(int argc, char** argv) {
    using fmri::physregressors::Command;
    const Command cmd = fmri::physregressors::parse_command_line(argc, argv);
    switch (cmd.action) {
    case Command::help: std::fputs(fmri::physregressors::usage_text().c_str(), stdout); return 0;
    case Command::version: return fmri::print_version("physregressors");
    case Command::make: break;
    }
    fmri::physregressors::run(fmri::system_files(), cmd.params);
    return 0;
}

int main(int argc, char** argv) { return fmri::guarded_main("physregressors", body, argc, argv); }
