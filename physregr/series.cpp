#include "series.h"

namespace fmri::physregr {

SeriesTiming series_timing(const Params& rp) {
    // Heart rate is sampled at sequential slice times whatever -t says; slice times from a
    // file are the slices' own, and serve both series.
    return {rp.nframes, SliceTiming{rp.nslc, rp.TR, rp.slorder, rp.slice_frac},
            SliceTiming{rp.nslc, rp.TR, make_slorder(1, rp.nslc), rp.slice_frac}, rp.Twin};
}

Series make_rvhr(const Recording& rec, const Params& rp, const Profile& profile) {
    return make_series(rec, series_timing(rp), profile, rp.physfile);
}

Series getrvhr(const Params& rp, const Profile& profile, FileSystem& fs) {
    const Recording rec = readphys(rp.physfile, rp.Tscan, profile, regression_physio, fs);
    return make_rvhr(rec, rp, profile);
}

}  // namespace fmri::physregr
