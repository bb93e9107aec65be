// physregr-a and physregr-b: one source, the physio profile chosen when it is built.
#include "driver.h"
#include "run.h"

#if !defined(PHYSREGR_PROFILE) || !defined(PHYSREGR_NAME)
#error "build with PHYSREGR_PROFILE (profile_a or profile_b) and PHYSREGR_NAME defined"
#endif

namespace {

int body(int argc, char** argv) {
    return fmri::physregr::run(fmri::physregr::parse(argc, argv, fmri::PHYSREGR_PROFILE), fmri::PHYSREGR_PROFILE);
}

}  // namespace

int main(int argc, char** argv) { return fmri::guarded_main(PHYSREGR_NAME, body, argc, argv); }
