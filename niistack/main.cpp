/*
 * Runs the niistack command on the system's files under guarded_main.
 */
#include "commands.h"
#include "run.h"

int main(int argc, char** argv) {
    return fmri::guarded_main(
        "niistack", [](int c, char** v) { return fmri::niistack::run(fmri::system_files(), c, v); }, argc, argv);
}
