// The niistack command line: split a NIfTI run into a onefile stack, join a stack back.
#pragma once

#include "fsys.h"

#include <optional>
#include <string>

namespace fmri::niistack {

// The program's body, every file reached through `fs`.
int run(FileSystem& fs, int argc, char** argv);

struct SplitArgs {
    std::optional<std::string> sidecar;  // -j
    std::string in, out;
};
struct JoinArgs {
    std::optional<std::string> scale;  // -s
    int level = 1;                     // -z, libdeflate's level for .nii.gz
    std::string tmpl, in, out;
};

// The subcommands; both end the run with a message on failure.
int split(FileSystem& fs, const SplitArgs& a);
int join(FileSystem& fs, const JoinArgs& a);

// The scale join puts in its header: the one split wrote to out.img.json (its "scale"
// member, null for data copied unscaled). Ends the run when the file is not split's, or
// when the scale is not finite, is 0, or cannot be held by a NIfTI-`version` header
// (single precision for NIfTI-1).
struct ScaleFile {
    bool scaled = false;
    double slope = 1, inter = 0;
};
ScaleFile read_scale(FileSystem& fs, const std::string& path, int version);

// Why a NIfTI-`version` header cannot hold this scale (a slope that is 0, not finite,
// subnormal or too large for its precision; an intercept too large), or "" when it can.
// join refuses such a scale file, split a range whose scale would be one.
std::string unstorable_scale(double slope, double inter, int version);

}  // namespace fmri::niistack
