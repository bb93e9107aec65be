// Runs the beat detector on a channel read from standard input, for tests written outside
// C++: the first line holds the sampling rate and the kind (ecg or ppg), then the samples
// follow, separated by white space. Prints one line per beat ("beat T"), per untrustworthy
// stretch ("stretch START LENGTH WHY"), whether the lead was inverted and the kind the
// channel looks like when it is not the kind it was read as ("suspected ecg|ppg|none").
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "beats.h"

int main() {
    double fs = 0;
    std::string kind;
    if (!(std::cin >> fs >> kind) || (kind != "ecg" && kind != "ppg")) {
        std::fprintf(stderr, "beats-probe: the first line must be: fs ecg|ppg\n");
        return 2;
    }
    using fmri::physconv::CardiacKind;
    fmri::physconv::BeatDetector d(kind == "ecg" ? CardiacKind::ecg : CardiacKind::ppg, fs);
    std::vector<double> piece;
    piece.reserve(4096);
    for (double v; std::cin >> v;) {
        piece.push_back(v);
        if (piece.size() == piece.capacity()) {
            d.push(piece.data(), piece.size());
            piece.clear();
        }
    }
    if (!std::cin.eof()) {
        std::fprintf(stderr, "beats-probe: a sample is not a number\n");
        return 2;
    }
    d.push(piece.data(), piece.size());
    const auto b = d.finish();
    for (double t : b.times) std::printf("beat %.6f\n", t);
    for (const auto& s : b.untrustworthy) std::printf("stretch %.6f %.6f %s\n", s.start, s.length, s.why.c_str());
    std::printf("inverted %d\n", b.inverted ? 1 : 0);
    using fmri::physconv::CardiacKind;
    std::printf("suspected %s\n", !b.kind_suspected                       ? "none"
                                   : *b.kind_suspected == CardiacKind::ecg ? "ecg"
                                                                           : "ppg");
    return 0;
}
