#include "series.h"

#include <algorithm>
#include <cmath>

#include "run.h"

namespace fmri::physregr {

namespace {

// Index of the first trigger at or after v, comparing in double precision.
std::int64_t first_at_or_after(const std::vector<float>& trig, double v) {
    auto it = std::lower_bound(trig.begin(), trig.end(), v,
                               [](float a, double b) { return static_cast<double>(a) < b; });
    return it - trig.begin();
}

}  // namespace

float heart_rate_at(const std::vector<float>& trig, float t, float Twin) {
    const double lo = static_cast<double>(t) - static_cast<double>(Twin) / 2.0;
    const double hi = static_cast<double>(t) + static_cast<double>(Twin) / 2.0;
    const auto ntrig = static_cast<std::int64_t>(trig.size());
    // The triggers are strictly ascending, so the scans from the start of the list reduce
    // to binary searches.
    std::int64_t first = first_at_or_after(trig, lo);
    std::int64_t last = first_at_or_after(trig, hi) - 1;
    if (first == last) first = last - 1;
    if (first < 0 || last < 0) {
        first = 0;
        last = 1;
    }
    if (first >= ntrig) {
        first = ntrig - 2;
        last = ntrig - 1;
    }
    // With no trigger inside the window first = last + 1: the spanning interval, negated
    // twice.
    return static_cast<float>(60 * (last - first)) / (trig[last] - trig[first]);
}

std::int64_t rv_window_length(float Twin, double Tresp) {
    return static_cast<std::int64_t>(static_cast<double>(Twin) / Tresp);
}

RvWindow rv_window(std::int64_t nresp, float t, float Twin, double Tresp) {
    const double s = (static_cast<double>(t) - static_cast<double>(Twin) / 2.0) / Tresp;
    RvWindow w{0, 0};
    // A start past the last sample can only come from rounding at the very end of the
    // recording; it keeps the window inside the list.
    if (s >= static_cast<double>(nresp - 1))
        w.start = nresp - 1;
    else if (s > 0.0)
        w.start = static_cast<std::int64_t>(s);
    w.end = std::min(w.start + rv_window_length(Twin, Tresp), nresp - 1);
    return w;
}

float resp_volume(const std::vector<float>& resp, RvWindow w) {
    double sum = 0.0, sum2 = 0.0;
    for (std::int64_t k = w.start; k <= w.end; k++) {
        const float r = resp[static_cast<std::size_t>(k)];
        sum += static_cast<double>(r);
        sum2 += static_cast<double>(r * r);
    }
    const auto n = static_cast<double>(w.end - w.start + 1);
    double var = (sum2 - sum * sum / n) / n;
    if (var < 0.0) var = 0.0;  // 151 samples of 4097 give -1 from the float squares
    return static_cast<float>(std::sqrt(var));
}

Series make_rvhr(const Recording& rec, const Params& rp, const Profile& profile) {
    // readphys guarantees both; the windows below read nothing outside the lists.
    if (rec.trig.size() < 2 || rec.resp.empty())
        fatal("Can't use phys file %s: it needs at least 2 cardiac triggers and 1 respiration sample\n",
              rp.physfile.c_str());
    Series s;
    s.nframes = rp.nframes;
    s.nslc = rp.nslc;
    const auto n = static_cast<std::size_t>(rp.nframes) * static_cast<std::size_t>(rp.nslc);
    s.rv = make_store<float>(n, "the respiration volume series");
    s.hrate = make_store<float>(n, "the heart rate series");
    const auto nresp = static_cast<std::int64_t>(rec.resp.size());
    const SliceTiming rv_timing{rp.nslc, rp.TR, rp.slorder, rp.slice_frac};
    // Heart rate is sampled at sequential slice times whatever -t says; slice times from a
    // file are the slices' own, and serve both series.
    const SliceTiming hr_timing{rp.nslc, rp.TR, make_slorder(1, rp.nslc), rp.slice_frac};

    for (int ifr = 0; ifr < rp.nframes; ifr++) {
        for (int isl = 0; isl < rp.nslc; isl++) {
            const std::size_t at = static_cast<std::size_t>(ifr) * rp.nslc + isl;
            const float th = hr_timing.time_at(isl, ifr, rec.time0);
            s.hrate[at] = heart_rate_at(rec.trig, th, rp.Twin);
            const float tr = rv_timing.time_at(isl, ifr, rec.time0);
            s.rv[at] = resp_volume(rec.resp, rv_window(nresp, tr, rp.Twin, profile.Tresp));
        }
    }

    for (int isl = 0; isl < rp.nslc; isl++) {
        double sumr = 0.0, sumh = 0.0;
        for (int ifr = 0; ifr < rp.nframes; ifr++) {
            sumr += static_cast<double>(s.rv_at(ifr, isl));
            sumh += static_cast<double>(s.hrate_at(ifr, isl));
        }
        const double meanr = sumr / rp.nframes, meanh = sumh / rp.nframes;
        for (int ifr = 0; ifr < rp.nframes; ifr++) {
            const std::size_t at = static_cast<std::size_t>(ifr) * rp.nslc + isl;
            s.rv[at] = static_cast<float>(static_cast<double>(s.rv[at]) - meanr);
            s.hrate[at] = static_cast<float>(static_cast<double>(s.hrate[at]) - meanh);
        }
    }

    float M = 0.0f;
    for (float v : s.rv)
        if (std::fabs(v) > M) M = std::fabs(v);
    if (!(M > 0.0f))
        fatal("Can't use phys file %s: the respiration volume never changes during the scan "
              "(a flat respiration trace, or an averaging window of %g s too short for its "
              "sampling)\n",
              rp.physfile.c_str(), static_cast<double>(rp.Twin));
    for (float& v : s.rv) v = v / M;

    for (std::size_t i = 0; i < n; i++)
        if (!std::isfinite(s.rv[i]) || !std::isfinite(s.hrate[i]))
            fatal("Can't use phys file %s: its respiration volume or heart rate at frame %zu, "
                  "slice %zu is not a finite number\n",
                  rp.physfile.c_str(), i / static_cast<std::size_t>(rp.nslc) + 1,
                  i % static_cast<std::size_t>(rp.nslc) + 1);
    return s;
}

Series getrvhr(const Params& rp, const Profile& profile, FileSystem& fs) {
    const Recording rec = readphys(rp.physfile, rp.Tscan, profile, regression_physio, fs);
    return make_rvhr(rec, rp, profile);
}

}  // namespace fmri::physregr
