#include <cstdio>

#include "physconv.h"
#include "run.h"

static int body(int argc, char** argv) {
    try {
        const physconv::Command cmd = physconv::parse_command_line(argc, argv);
        switch (cmd.action) {
        case physconv::Command::help: physconv::print_usage(stdout); return 0;
        case physconv::Command::version: std::printf("physconv %s\n", physconv::version); return 0;
        case physconv::Command::usage: physconv::print_usage(stderr); return 1;
        case physconv::Command::convert: break;
        }
        physconv::run(cmd.params);
    } catch (const physconv::Refusal& e) {
        std::fflush(stdout);
        fmri::fatal("physconv: %s\n", e.what());
    }
    return 0;
}

int main(int argc, char** argv) { return fmri::guarded_main("physconv", body, argc, argv); }
