/*
 * Runs onefsplit's parse and run through guarded_main, and returns its result from main.
 */
#include "onefsplit.h"
#include "run.h"

static int body(int argc, char** argv) {
    return fmri::onefsplit::run(fmri::onefsplit::parse(argc, argv));
}

int main(int argc, char** argv) { return fmri::guarded_main("onefsplit", body, argc, argv); }
