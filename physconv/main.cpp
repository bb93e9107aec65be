#include <cstdio>

#include "physconv.h"
#include "run.h"
#include "version.h"

static int body(int argc, char** argv) {
    const fmri::physconv::Command cmd = fmri::physconv::parse_command_line(argc, argv);
    switch (cmd.action) {
    case fmri::physconv::Command::help: fmri::physconv::print_usage(stdout); return 0;
    case fmri::physconv::Command::version: return fmri::print_version("physconv");
    case fmri::physconv::Command::usage: fmri::physconv::print_usage(stderr); return 1;
    case fmri::physconv::Command::convert: break;
    }
    fmri::physconv::run(fmri::system_files(), cmd.params);
    return 0;
}

int main(int argc, char** argv) { return fmri::guarded_main("physconv", body, argc, argv); }
