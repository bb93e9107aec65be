/*
 * Runs the conversion on the parsed command line under the shared top-level guard.
 */
#include "convert.h"
#include "run.h"

static int body(int argc, char** argv) { return fmri::nifticonv::run(fmri::nifticonv::parse(argc, argv)); }

int main(int argc, char** argv) { return fmri::guarded_main("nifticonv", body, argc, argv); }
