// The niistack command line: split a NIfTI run into a onefile stack, join a stack back.
#pragma once

#include <string>

namespace fmri::niistack {

// The program's body for fmri::guarded_main.
int run(int argc, char** argv);

// The subcommands, with their words already picked; `sidecar` and `scale` are "" when the option
// is not given. Both end the run with a message on failure.
int split(const std::string& sidecar, const std::string& in, const std::string& out);
int join(const std::string& scale, const std::string& tmpl, const std::string& in,
         const std::string& out);

}  // namespace fmri::niistack
