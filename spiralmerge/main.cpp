#include "run.h"
#include "spiralmerge.h"

static int body(int argc, char** argv) {
    const spiralmerge::Params p = spiralmerge::parse_command_line(argc, argv);
    return spiralmerge::run(p);
}

int main(int argc, char** argv) { return fmri::guarded_main("spiralmerge", body, argc, argv); }
