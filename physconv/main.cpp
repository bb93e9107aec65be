/*
 * Parses the command line, prints the help or version text, passes a usage error with the usage
 * text for standard error to fmri::fail, and otherwise runs the conversion on the system's files,
 * all inside guarded_main.
 */
#include <cstdio>

#include "physconv.h"
#include "run.h"
#include "version.h"

static int body(int argc, char** argv) {
    using fmri::physconv::Command;
    const Command cmd = fmri::physconv::parse_command_line(argc, argv);
    switch (cmd.action) {
    case Command::help: std::fputs(fmri::physconv::usage_text().c_str(), stdout); return 0;
    case Command::version: return fmri::print_version("physconv");
    case Command::usage: fmri::fail({{fmri::Stream::err, fmri::physconv::usage_text()}});
    case Command::convert: break;
    }
    fmri::physconv::run(fmri::system_files(), cmd.params);
    return 0;
}

int main(int argc, char** argv) { return fmri::guarded_main("physconv", body, argc, argv); }
