// Per-slice regressors and the decomposed normal matrix of the six-term model
//   y(f) = c1 + c2 f + c3 xr(f) + c4 xh(f) + c5 xrd(f) + c6 xhd(f),   f = 3 .. nframes-1.
#pragma once

#include <vector>

#include "kernels.h"
#include "lu.h"
#include "series.h"

namespace fmri::physregr {

// The regressors of a slice (common/regressors.h, shared with physregressors).
using fmri::make_regressors;
using fmri::Regressors;

// Refuses (message, status 1) a run in which some slice has a regressor scale of 0 (or
// one that is not finite): dividing by it would leave the whole slice without a fit.
void check_regressors(const Series& s, const Kernels& k);

struct Design {
    Regressors x;
    Matrix L{};  // normal matrix, replaced by its LU factors
    Pivots indx{};
    float dd = 1.0f;
};

// Regressors, sums over the fitted frames, normal matrix and its decomposition for slice isl.
Design setup(const Series& s, const Kernels& k, int isl);
// The same from given regressors of a run of nframes frames.
Design decompose(Regressors x, int nframes);

}  // namespace fmri::physregr
