// The RV/HR regression tool's main: command line, checks, series, regression pass.
#pragma once

#include "physio.h"

namespace fmri::physregr {

// Runs the whole tool with the given physio profile and returns its exit status (fatal
// failures end it through RunExit).
int physregr_main(int argc, char** argv, const Profile& profile, FileSystem& fs = system_files());

}  // namespace fmri::physregr
