// The RV/HR regression tool's run: series, kernels, regression pass.
#pragma once

#include "fsys.h"
#include "params.h"
#include "physio.h"

namespace fmri::physregr {

// The whole run after the command line, with the given physio profile; returns the exit
// status (fatal failures end it through RunExit).
int run(Params p, const Profile& profile, FileSystem& fs = system_files());

}  // namespace fmri::physregr
