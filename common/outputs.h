// What a command may write and read, checked by name before anything is opened: an output
// never replaces one of the command's own inputs or another of its outputs (however the
// names are spelled, through links or hard links), never a device, a FIFO or a link that a
// privileged run would otherwise turn into a regular file; an input that is not a regular
// file is refused rather than opened, since opening a FIFO waits for a writer and a device
// can be read without end.
#pragma once

#include <string>
#include <vector>

#include "fsys.h"

namespace fmri {

// Empty when every output may be written; otherwise one sentence naming the output and
// the reason. Inputs that do not exist are passed over: reading them reports that.
std::string check_outputs(FileSystem& fs, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs);

// Empty when `path` names a regular file (links followed) or nothing at all; otherwise
// what it is instead ("a FIFO", "a folder", ...). The file is never opened.
std::string non_regular_kind(FileSystem& fs, const std::string& path);

}  // namespace fmri
