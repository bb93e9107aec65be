// Placeholder detector until the streaming one lands: local maxima well above the median.
#include "beats.h"

#include <algorithm>
#include <cmath>

namespace fmri::physconv {

struct BeatDetector::State {
    CardiacKind kind;
    double fs;
    std::vector<double> x;
};

BeatDetector::BeatDetector(CardiacKind kind, double fs) : s_(std::make_unique<State>(State{kind, fs, {}})) {}
BeatDetector::~BeatDetector() = default;

void BeatDetector::push(const double* x, std::size_t n) { s_->x.insert(s_->x.end(), x, x + n); }

Beats BeatDetector::finish() {
    Beats b;
    std::vector<double> x = s_->x;
    if (x.size() < 3) return b;
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    const double med = sorted[sorted.size() / 2];
    if (s_->kind == CardiacKind::ecg) {
        const double lo = sorted[sorted.size() / 200], hi = sorted[sorted.size() - 1 - sorted.size() / 200];
        if (med - lo > hi - med) {
            b.inverted = true;
            for (double& v : x) v = -v;
            std::sort(sorted.begin(), sorted.end());
            for (double& v : sorted) v = -v;
            std::reverse(sorted.begin(), sorted.end());
        }
    }
    const double top = sorted[sorted.size() - 1 - sorted.size() / 100];
    const double threshold = med + 0.5 * (top - med);
    const auto gap = static_cast<std::size_t>(0.25 * s_->fs);
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        if (x[i] > threshold && x[i] >= x[i - 1] && x[i] > x[i + 1]) {
            if (any && i - last < gap) {
                if (x[i] > x[last]) {
                    b.times.back() = static_cast<double>(i) / s_->fs;
                    last = i;
                }
                continue;
            }
            b.times.push_back(static_cast<double>(i) / s_->fs);
            last = i;
            any = true;
        }
    }
    return b;
}

Beats detect_beats(const std::vector<double>& x, double fs, CardiacKind kind) {
    BeatDetector d(kind, fs);
    d.push(x.data(), x.size());
    return d.finish();
}

}  // namespace fmri::physconv
