// phasecorr-a / phasecorr-b: one source; the build chooses the physio profile.
#include <string>

#include "cmdline.h"
#include "driver.h"
#include "run.h"

#ifndef PHASECORR_PROFILE
#error "PHASECORR_PROFILE must name the physio profile of this build (profile_a or profile_b)"
#endif

// Parses the arguments with the profile chosen at build time and hands that same profile to the
// run, so parsing and running use one profile.
static int body(int argc, char** argv) {
    return fmri::phasecorr::run(fmri::phasecorr::parse(argc, argv, fmri::PHASECORR_PROFILE), fmri::PHASECORR_PROFILE);
}

int main(int argc, char** argv) {
    // Each build takes its own name from its profile's name.
    const std::string own_name = std::string("phasecorr-") + fmri::PHASECORR_PROFILE.name;
    return fmri::guarded_main(own_name.c_str(), body, argc, argv, fmri::cli::shown_name(argc, argv, own_name.c_str()));
}
