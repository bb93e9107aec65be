/*
 * Forms a slice's regressors and the normal equations of the six-term model, then factors the
 * matrix once with ludcmp. decompose sums every product of the terms over the fitted frames, and
 * setup only feeds it make_regressors for one slice. check_regressors builds each slice's
 * regressors up front, only to refuse a run where a respiration or heart-rate scale is not a
 * positive finite number.
 */
#include "design.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "run.h"

namespace fmri::physregr {

void check_regressors(const Series& s, const Kernels& k) {
    for (int isl = 0; isl < s.nslc; isl++) {
        const Regressors x = make_regressors(s, k, isl);
        const char* which = nullptr;
        // The negated form catches 0, negative, NaN and infinite scales. Respiration is tested
        // first, so a slice that is bad in both is reported for respiration.
        if (!(x.scale_r > 0.0f && std::isfinite(x.scale_r)))
            which = "respiration volume";
        else if (!(x.scale_h > 0.0f && std::isfinite(x.scale_h)))
            which = "heart rate";
        if (which)
            fatal("Can't fit slice %d: its %s regressor is %s at every frame, so it cannot be "
                  "scaled (the %s does not change during the scan)\n",
                  isl + 1, which, x.scale_r == 0.0f || x.scale_h == 0.0f ? "0" : "not finite", which);
    }
}

Design setup(const Series& s, const Kernels& k, int isl) { return decompose(make_regressors(s, k, isl), s.nframes); }

Design decompose(Regressors regressors, int nframes) {
    Design d;
    d.x = std::move(regressors);
    const Regressors& x = d.x;

    // Every product is formed in single precision, then widened and added in double.
    double St = 0, Sr = 0, Sh = 0, Srd = 0, Shd = 0;
    double Stt = 0, Str = 0, Sth = 0, Strd = 0, Sthd = 0;
    double Srr = 0, Srh = 0, Srrd = 0, Srhd = 0;
    double Shh = 0, Shrd = 0, Shhd = 0;
    double Srdrd = 0, Srdhd = 0, Shdhd = 0;
    for (int f = first_fitted_frame; f < nframes; f++) {
        const float t = static_cast<float>(f);
        const float r = x.xr[f], h = x.xh[f], rd = x.xrd[f], hd = x.xhd[f];
        St += static_cast<double>(t);
        Sr += static_cast<double>(r);
        Sh += static_cast<double>(h);
        Srd += static_cast<double>(rd);
        Shd += static_cast<double>(hd);
        Stt += static_cast<double>(t * t);
        Str += static_cast<double>(t * r);
        Sth += static_cast<double>(t * h);
        Strd += static_cast<double>(t * rd);
        Sthd += static_cast<double>(t * hd);
        Srr += static_cast<double>(r * r);
        Srh += static_cast<double>(r * h);
        Srrd += static_cast<double>(r * rd);
        Srhd += static_cast<double>(r * hd);
        Shh += static_cast<double>(h * h);
        Shrd += static_cast<double>(h * rd);
        Shhd += static_cast<double>(h * hd);
        Srdrd += static_cast<double>(rd * rd);
        Srdhd += static_cast<double>(rd * hd);
        Shdhd += static_cast<double>(hd * hd);
    }
    // The constant term's own sum is the count of fitted frames: with nframes 100 and fitting from
    // frame 3, S0 is 97.
    const double S0 = static_cast<double>(nframes - first_fitted_frame);

    // The matrix is symmetric: entry i,j is the sum of term i times term j, in the order constant,
    // f, xr, xh, xrd, xhd. Row and column 0 stay empty because the matrix is indexed from 1.
    const double sums[7][7] = {
        {},
        {0, S0, St, Sr, Sh, Srd, Shd},
        {0, St, Stt, Str, Sth, Strd, Sthd},
        {0, Sr, Str, Srr, Srh, Srrd, Srhd},
        {0, Sh, Sth, Srh, Shh, Shrd, Shhd},
        {0, Srd, Strd, Srrd, Shrd, Srdrd, Srdhd},
        {0, Shd, Sthd, Srhd, Shhd, Srdhd, Shdhd},
    };
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) d.L[i][j] = static_cast<float>(sums[i][j]);
    ludcmp(d.L, 6, d.indx, &d.dd);
    return d;
}

}  // namespace fmri::physregr
