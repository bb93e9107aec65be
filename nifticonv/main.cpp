#include "convert.h"
#include "run.h"

int main(int argc, char** argv) {
    return fmri::guarded_main("nifticonv", nifticonv::run, argc, argv);
}
