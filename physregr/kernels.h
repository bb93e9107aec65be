// Response kernels: how the signal follows a change of respiration volume and of heart
// rate (common/regressors.h, shared with physregressors).
#pragma once

#include "regressors.h"

namespace fmri::physregr {

using fmri::check_kernels;
using fmri::kernel_length;
using fmri::Kernels;
using fmri::makehrfs;

}  // namespace fmri::physregr
