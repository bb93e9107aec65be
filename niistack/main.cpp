#include "commands.h"
#include "run.h"

int main(int argc, char** argv) {
    return fmri::guarded_main("niistack", fmri::niistack::run, argc, argv);
}
