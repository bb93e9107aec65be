// In-process tests of onefsplit's reads in runs of consecutive frames: whatever the run
// length, the files, the messages and the end of a failed run must be those of reading
// one image at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "onefsplit.h"
#include "in_process.h"
#include "support.h"

namespace ts = testing_support;
using Samples = std::vector<std::int16_t>;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;  // every file but the input, by name
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.out == b.out && a.err == b.err && a.files == b.files;
}

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << ", err " << ::testing::PrintToString(o.err) << ", " << o.files.size()
        << " files";
}

Outcome split(const Samples& input, fmri::onefsplit::Params p) {
    ts::TempDir dir;
    ts::write_samples(dir / "in", input);
    p.infile = dir / "in";
    p.outfile = dir / "out";
    Outcome o;
    const auto r = ts::run_in_process([&] { return fmri::onefsplit::run(p); }, dir.path().string());
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name != "in") o.files[name] = ts::read_file(e.path().string());
    }
    return o;
}

}  // namespace

TEST(OnefsplitRuns, EveryRunLengthGivesTheResultOfSingleImages) {
    // 96 x 96 images are large enough to be read in runs in every mode (64 x 64 ones are
    // read one at a time unless a sagittal volume needs them all).
    const int nslc = 3, nframes = 7, npix = 96, npts = npix * npix;
    const std::int64_t nbpi = 2 * npts;
    Samples input;
    for (int k = 0; k < nslc * nframes; ++k)
        for (int i = 0; i < npts; ++i) input.push_back(static_cast<std::int16_t>(k * 977 + i * 13));
    // Cut in the middle of slice 2's fifth frame (image 7 + 4).
    const Samples cut(input.begin(), input.begin() + 11 * npts + npts / 2);

    struct Case { bool volumes; int orient; bool reverse; int isl1, isl2, nfr2do; } cases[] = {
        {false, 0, false, 2, 3, 6}, {false, 0, false, 1, 3, 7}, {true, 0, false, 1, 3, 7},
        {true, 0, true, 2, 3, 7},   {true, 1, false, 1, 3, 7},  {true, 1, true, 2, 3, 5},
        {true, 2, false, 1, 2, 7},  {true, 2, true, 1, 3, 7},
    };
    for (const auto& c : cases)
        for (const Samples* in : {static_cast<const Samples*>(&input), &cut}) {
            fmri::onefsplit::Params p;
            p.nslc = nslc;
            p.nframes = nframes;
            p.npix = npix;
            p.volumes = c.volumes;
            p.orient = c.orient;
            p.reverse = c.reverse;
            p.isl1 = c.isl1;
            p.isl2 = c.isl2;
            p.nfr2do = c.nfr2do;
            p.read_bytes = 1;  // one image per read: the reference
            const Outcome want = split(*in, p);
            const std::string label = std::string(c.volumes ? "-V -o " + std::to_string(c.orient) : "images") +
                                      (c.reverse ? " -r" : "") + " slices " + std::to_string(c.isl1) + "-" +
                                      std::to_string(c.isl2) + (in == &cut ? " on the cut stack" : "");
            EXPECT_EQ(want.status, in == &cut ? 1 : 0) << label << want.err;
            // Runs of 2 and 3 frames (the last run of a slice shorter), then all frames.
            const std::int64_t slots = c.volumes ? c.isl2 - c.isl1 + 1 : 1;
            for (std::int64_t bytes : {2 * slots * nbpi, 3 * slots * nbpi, std::int64_t{1} << 24}) {
                p.read_bytes = static_cast<std::size_t>(bytes);
                EXPECT_EQ(split(*in, p), want) << label << ", runs of " << bytes << " bytes";
            }
        }
}
