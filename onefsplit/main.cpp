#include "onefsplit.h"
#include "run.h"

static int body(int argc, char** argv) {
    const onefsplit::Params p = onefsplit::parse_command_line(argc, argv);
    return onefsplit::run(p);
}

int main(int argc, char** argv) { return fmri::guarded_main("onefsplit", body, argc, argv); }
