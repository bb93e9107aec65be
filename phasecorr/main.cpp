// phasecorr-a / phasecorr-b: one source; the build chooses the physio profile.
#include "driver.h"
#include "run.h"

#ifndef PHASECORR_PROFILE
#error "PHASECORR_PROFILE must name the physio profile of this build (profile_a or profile_b)"
#endif

static int body(int argc, char** argv) {
    return fmri::phasecorr::phasecorr_main(argc, argv, fmri::PHASECORR_PROFILE);
}

int main(int argc, char** argv) {
    return fmri::guarded_main(argc > 0 && argv[0] ? argv[0] : "phasecorr", body, argc, argv);
}
