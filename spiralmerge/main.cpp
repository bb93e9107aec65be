/*
 * Entry point: parses the command line into spiralmerge's parameters, then runs the merge under
 * guarded_main.
 */
#include "run.h"
#include "spiralmerge.h"

static int body(int argc, char** argv) {
    return fmri::spiralmerge::run(fmri::spiralmerge::parse(argc, argv));
}

int main(int argc, char** argv) { return fmri::guarded_main("spiralmerge", body, argc, argv); }
