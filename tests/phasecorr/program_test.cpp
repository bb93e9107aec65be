// The phase correction programs run end to end on small simulated runs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "driver.h"
#include "fault_files.h"
#include "fixture.h"
#include "in_process.h"
#include "stack.h"
#include "support.h"

using namespace phasecorr_test;
using testing_support::count_of;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::FaultFiles;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

struct Tool {
    const char* name;
    const char* path;
    fmri::Profile profile;
};
void PrintTo(const Tool& t, std::ostream* os) { *os << "phasecorr-" << t.name; }
const Tool tool_a{"a", PROGRAM_PHASECORR_A, fmri::profile_a};
const Tool tool_b{"b", PROGRAM_PHASECORR_B, fmri::profile_b};

// A simulated run written into a fresh folder; the programs run inside it with relative
// names. The input stack is "in" (a onefile, or per-image files in.001 ...), the recording
// "rec.phys".
class Workspace {
public:
    explicit Workspace(const Tool& tool, SimParams params = {}) : tool_(tool) {
        params.profile = tool.profile;
        sim = simulate(params);
        testing_support::write_file(at("rec.phys"), sim.recording);
    }

    std::string at(const std::string& name) const { return dir_ / name; }
    std::int64_t nimg() const { return static_cast<std::int64_t>(sim.params.nslc) * sim.params.nframes; }

    void write_input(bool onefile, bool big_endian = false) {
        write_stack(at("in"), onefile, sim.stack, sim.npts(), big_endian);
    }
    std::vector<std::int16_t> output(bool onefile, const std::string& base = "out") const {
        return read_stack(at(base), onefile, nimg(), sim.npts());
    }

    // The seven positional words, with the simulated run's numbers.
    std::vector<std::string> words(const std::string& in, const std::string& out, const std::string& mode) const {
        char tr[32];
        std::snprintf(tr, sizeof tr, "%g", static_cast<double>(sim.params.TR));
        return {in, out, "rec.phys", std::to_string(sim.params.nframes), std::to_string(sim.params.nslc), tr, mode};
    }
    // Runs with "-N npix" of the simulated run before the given options.
    RunResult run(std::vector<std::string> options, const std::vector<std::string>& positional) const {
        options.insert(options.begin(), {"-N", std::to_string(sim.params.npix)});
        return run_raw(options, positional);
    }
    RunResult run_raw(const std::vector<std::string>& options, const std::vector<std::string>& positional) const {
        std::vector<std::string> args = {tool_.path};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), positional.begin(), positional.end());
        return testing_support::run(args, dir_.path().string());
    }
    // The same run in this process, with its files behind `files`.
    RunResult run_here(std::vector<std::string> options, const std::vector<std::string>& positional,
                       fmri::FileSystem& files) const {
        std::vector<std::string> words = {tool_.path, "-N", std::to_string(sim.params.npix)};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), positional.begin(), positional.end());
        return testing_support::run_words_in(dir_.path().string(), words, [&](int argc, char** argv) {
            return fmri::phasecorr::run(fmri::phasecorr::parse(argc, argv, tool_.profile), tool_.profile, files);
        });
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    Sim sim;

private:
    const Tool& tool_;
    TempDir dir_;
};

std::string options_text(const std::vector<std::string>& opts) {
    std::string s;
    for (const auto& o : opts) s += o + " ";
    return s;
}

class BothProfiles : public ::testing::TestWithParam<Tool> {};
INSTANTIATE_TEST_SUITE_P(Phasecorr, BothProfiles, ::testing::Values(tool_a, tool_b),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BothProfiles, RemovesTheSelectedPhysiologicalFluctuations) {
    Workspace ws(GetParam());
    ws.write_input(true);
    const double card_before = fluctuation(ws.sim, ws.sim.stack, ws.sim.card_wave);
    const double resp_before = fluctuation(ws.sim, ws.sim.stack, ws.sim.resp_wave);
    // Share of each fluctuation left in the output: removed ones drop well below the input's,
    // kept ones stay.
    struct Case {
        const char* mode;
        bool cardiac_removed, respiratory_removed;
    } cases[] = {{"1", true, false}, {"2", false, true}, {"3", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode);
        const RunResult r = ws.run({"-O"}, ws.words("in", "out", c.mode));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto out = ws.output(true);
        ASSERT_EQ(out.size(), ws.sim.stack.size());
        const double card = fluctuation(ws.sim, out, ws.sim.card_wave) / card_before;
        const double resp = fluctuation(ws.sim, out, ws.sim.resp_wave) / resp_before;
        EXPECT_TRUE(c.cardiac_removed ? card < 0.15 : card > 0.8) << "cardiac share left " << card;
        EXPECT_TRUE(c.respiratory_removed ? resp < 0.15 : resp > 0.8) << "respiratory share left " << resp;
        for (int isl = 0; isl < ws.sim.params.nslc; ++isl)
            for (int ifr = 0; ifr < 3; ++ifr)
                EXPECT_EQ(ws.sim.image(out, isl, ifr), ws.sim.image(ws.sim.stack, isl, ifr))
                    << "frames 0..2 are written as read: slice " << isl << " frame " << ifr;
    }
}

// The program's files hold exactly what the library computes: the coefficient maps of
// every slice at their block positions, and the corrected images in both layouts.
TEST_P(BothProfiles, WritesTheLibrarysCoefficientsAndImages) {
    Workspace ws(GetParam());
    ws.write_input(true);
    const RunResult r = ws.run({"-O", "-C"}, ws.words("in", "out", "3"));
    ASSERT_EQ(r.status, 0) << r.err;

    const auto& params = ws.sim.params;
    const std::int64_t npts = ws.sim.npts();
    const std::string coef = read_file(ws.at("in.retcof"));
    ASSERT_EQ(coef.size(), static_cast<std::size_t>(params.nslc) * 8 * npts * 4);
    const auto out = ws.output(true);

    using namespace fmri::phasecorr;
    RunTiming timing{params.nframes, params.nslc, params.TR, fmri::scan_duration(params.TR, params.nframes),
                     fmri::make_slorder(1, params.nslc)};
    const PhaseTables ph = getphase(ws.at("rec.phys"), timing, GetParam().profile, fmri::system_files());
    const TimeSums ts = time_sums(params.nframes);
    SliceStore st = make_slice_store(params.nframes, npts);
    for (int isl = 0; isl < params.nslc; ++isl) {
        slice_start(st);
        for (int ifr = 0; ifr < params.nframes; ++ifr) frame_intake(st, ifr, ws.sim.image(ws.sim.stack, isl, ifr).data());
        trend_solve(st, ts);
        fourier_fit(st, ph, isl);
        for (int k = 0; k < ncoef; ++k) {
            const std::size_t at = static_cast<std::size_t>((8 * isl + k) * npts * 4);
            EXPECT_EQ(std::memcmp(coef.data() + at, st.coef[k].data(), static_cast<std::size_t>(npts) * 4), 0)
                << "slice " << isl << " block " << coef_names[k];
        }
        std::vector<std::int16_t> img(static_cast<std::size_t>(npts));
        for (int ifr = 0; ifr < params.nframes; ++ifr) {
            correct_frame(st, ifr, 3, img.data());
            EXPECT_EQ(ws.sim.image(out, isl, ifr), img) << "slice " << isl << " frame " << ifr;
        }
    }
}

// Position of slice s within a frame when the slices are acquired interleaved: the even
// slices first, then the odd ones.
int interleaved_position(int s, int nslc) { return s % 2 == 0 ? s / 2 : (s - 1) / 2 + (nslc + 1) / 2; }

// The stack with slice s moved to slice place[s].
std::vector<std::int16_t> slices_moved(const Sim& sim, const std::vector<std::int16_t>& stack,
                                       const std::vector<int>& place) {
    std::vector<std::int16_t> moved(stack.size());
    const auto slice = static_cast<std::ptrdiff_t>(sim.params.nframes * sim.npts());
    for (std::size_t s = 0; s < place.size(); ++s)
        std::copy_n(stack.begin() + static_cast<std::ptrdiff_t>(s) * slice, slice,
                    moved.begin() + place[s] * slice);
    return moved;
}

// A slice's correction depends only on its samples and its acquisition time. So an
// interleaved run must treat slice s exactly as a sequential run treats the slice acquired
// at the same position, and with slice timing off every slice is treated like the first
// slice of a sequential run. An odd slice count tells (nslc + 1) / 2 from nslc / 2.
//
// The cardiac search never moves back, so a slice acquired before a trigger that a slice
// looked at earlier has passed gets another phase than in a sequential run. Here one beat
// falls late in each 1 s frame, after all five slices (at 0, 0.2 .. 0.8 s), so no trigger
// ever lies between two slice times of one frame.
TEST_P(BothProfiles, SliceTimingModesPlaceEachSliceAtItsAcquisitionTime) {
    SimParams params;
    params.nslc = 5;
    params.npix = 6;
    Workspace ws(GetParam(), params);
    const Sim& sim = ws.sim;
    {
        const fmri::Profile& pr = GetParam().profile;
        std::vector<int> triggers, resp;
        for (int k = -1; k < params.nframes + 4; ++k)
            triggers.push_back(static_cast<int>(
                std::lround((params.time0 + k + 0.9 + 0.06 * std::sin(1.3 * k)) / pr.Tcard)));
        const double span = params.time0 + params.nframes * static_cast<double>(params.TR);
        for (long k = 0; k < std::lround(span / pr.Tresp); ++k)
            resp.push_back(static_cast<int>(std::lround(1000 + 400 * std::sin(k * pr.Tresp * 6.283185307179586 / 4.1))));
        testing_support::write_file(ws.at("rec.phys"), recording_text(triggers, resp));
    }
    const int nslc = params.nslc;
    const std::int64_t npts = sim.npts();
    const auto coef_block = static_cast<std::size_t>(npts) * 4;
    auto run_on = [&](const std::vector<std::int16_t>& stack, const std::vector<std::string>& timing) {
        write_stack(ws.at("in"), true, stack, npts);
        std::vector<std::string> opts = {"-O", "-C"};
        opts.insert(opts.end(), timing.begin(), timing.end());
        const RunResult r = ws.run(opts, ws.words("in", "out", "3"));
        EXPECT_EQ(r.status, 0) << r.err;
        return std::make_pair(ws.output(true), read_file(ws.at("in.retcof")));
    };

    std::vector<int> place(static_cast<std::size_t>(nslc));
    for (int s = 0; s < nslc; ++s) place[static_cast<std::size_t>(s)] = interleaved_position(s, nslc);
    ASSERT_EQ(place, (std::vector<int>{0, 3, 1, 4, 2}));
    const auto [interleaved, interleaved_coef] = run_on(sim.stack, {"-t", "2"});
    const auto [sequential, sequential_coef] = run_on(slices_moved(sim, sim.stack, place), {"-t", "1"});
    for (int s = 0; s < nslc; ++s) {
        const int p = place[static_cast<std::size_t>(s)];
        for (int f = 0; f < params.nframes; ++f)
            ASSERT_EQ(sim.image(interleaved, s, f), sim.image(sequential, p, f))
                << "-t 2 slice " << s << " against -t 1 slice " << p << ", frame " << f;
        const std::size_t slice_coef = 8 * coef_block;
        EXPECT_EQ(interleaved_coef.compare(s * slice_coef, slice_coef, sequential_coef, p * slice_coef, slice_coef), 0)
            << "coefficients of -t 2 slice " << s << " against -t 1 slice " << p;
    }

    // Every slice alike: with timing off (0, or any unknown mode) every output slice is the
    // first slice of a sequential run; a sequential run itself treats each slice differently.
    std::vector<std::int16_t> alike;
    for (int s = 0; s < nslc; ++s)
        alike.insert(alike.end(), sim.stack.begin(), sim.stack.begin() + params.nframes * npts);
    const auto [alike_sequential, alike_sequential_coef] = run_on(alike, {"-t", "1"});
    for (int s = 1; s < nslc; ++s)
        EXPECT_NE(alike_sequential_coef.substr(s * 8 * coef_block, 8 * coef_block),
                  alike_sequential_coef.substr(0, 8 * coef_block))
            << "-t 1 slice " << s << " acquired later than slice 0";
    for (const char* off : {"0", "3"}) {
        const auto [none, none_coef] = run_on(alike, {"-t", off});
        for (int s = 0; s < nslc; ++s) {
            for (int f = 0; f < params.nframes; ++f)
                ASSERT_EQ(sim.image(none, s, f), sim.image(alike_sequential, 0, f))
                    << "-t " << off << " slice " << s << " frame " << f;
            EXPECT_EQ(none_coef.substr(s * 8 * coef_block, 8 * coef_block),
                      alike_sequential_coef.substr(0, 8 * coef_block))
                << "-t " << off << " slice " << s;
        }
    }
}

// Voxels drifting into the top or bottom of the sample range, where the scanner clipped
// them: their cardiac fluctuation is fitted on the frames before, and taking it out of the
// clipped frames puts half of those beyond the range. The program must saturate such
// samples, not wrap them around. The same voxels moved 8000 towards the middle come out
// moved by the same 8000 (up to one unit of rounding), which gives every expected sample.
// 5 x 5 images: each voxel saturates somewhere, the last of each row of eight voxels, which
// is corrected apart from the rest, too.
TEST(Phasecorr, CorrectedSamplesBeyondTheRangeSaturate) {
    SimParams params;
    params.npix = 5;
    Workspace ws(tool_a, params);
    const Sim& sim = ws.sim;
    const std::int64_t npts = sim.npts();
    const int nframes = params.nframes, shift = 8000;
    std::vector<std::int16_t> edge(sim.stack.size()), middle(sim.stack.size());
    for (std::size_t w = 0; w < sim.card_wave.size(); ++w)
        for (std::int64_t i = 0; i < npts; ++i) {
            const bool top = i % 2 == 0;
            const double drift = 2700 - 6000.0 * static_cast<double>(w % nframes) / nframes;
            const double v = drift - (1000 + 20 * static_cast<double>(i)) * sim.card_wave[w];
            const int sample = top ? static_cast<int>(std::min(32767.0, 32767 - v))
                                   : static_cast<int>(std::max(-32768.0, -32768 + v));
            const std::size_t at = w * static_cast<std::size_t>(npts) + static_cast<std::size_t>(i);
            edge[at] = static_cast<std::int16_t>(sample);
            middle[at] = static_cast<std::int16_t>(top ? sample - shift : sample + shift);
        }
    auto corrected = [&](const std::vector<std::int16_t>& stack) {
        write_stack(ws.at("in"), true, stack, npts);
        const RunResult r = ws.run({"-O"}, ws.words("in", "out", "3"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return ws.output(true);
    };
    const auto out = corrected(edge);
    const auto ref = corrected(middle);
    ASSERT_EQ(out.size(), edge.size());
    ASSERT_EQ(ref.size(), edge.size());
    std::vector<int> saturated(static_cast<std::size_t>(npts));
    for (std::size_t at = 0; at < out.size(); ++at) {
        const std::size_t i = at % static_cast<std::size_t>(npts);
        const bool top = i % 2 == 0;
        const int moved = top ? ref[at] + shift : ref[at] - shift;
        if (top ? moved > 32767 : moved < -32768) {
            ++saturated[i];
            EXPECT_EQ(out[at], top ? 32767 : -32768) << "sample " << at << ", " << moved << " unsaturated";
        } else {
            EXPECT_NEAR(out[at], moved, 1) << "sample " << at;
        }
    }
    for (std::size_t i = 0; i < saturated.size(); ++i)
        EXPECT_GT(saturated[i], 20) << "voxel " << i << ": too few samples beyond the range to tell";
}

TEST(Phasecorr, OutfileNoneWritesNoImages) {
    Workspace ws(tool_a);
    ws.write_input(true);
    ASSERT_EQ(ws.run({"-O", "-C"}, ws.words("in", "out", "3")).status, 0);
    const std::string full_coef = read_file(ws.at("in.retcof"));
    fs::remove(ws.at("in.retcof"));
    fs::remove(ws.at("out"));

    struct Case {
        std::vector<std::string> options;
        const char* outfile;
        bool output_written, coef_written;
    } cases[] = {
        {{"-O"}, "none", false, false},
        {{"-O", "-C"}, "none", false, true},
        {{"-O"}, "None", true, false},  // only the exact word means no output
        {{"-O"}, "none.img", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(options_text(c.options) + c.outfile);
        const RunResult r = ws.run(c.options, ws.words("in", c.outfile, "3"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.out, "apply correction\n"), c.output_written ? 3u : 0u);
        EXPECT_EQ(count_of(r.out, "begin fit\n"), 3u);
        EXPECT_EQ(file_exists(ws.at(c.outfile)), c.output_written);
        EXPECT_EQ(file_exists(ws.at("in.retcof")), c.coef_written);
        if (c.coef_written) {
            EXPECT_EQ(read_file(ws.at("in.retcof")), full_coef) << "the same maps as a full run";
        }
        fs::remove(ws.at(c.outfile));
        fs::remove(ws.at("in.retcof"));
    }
}

TEST(Phasecorr, ModeZeroWritesTheInputBack) {
    struct Case {
        bool onefile, big_endian;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.onefile ? "onefile" : "per-image") + (c.big_endian ? " -B" : ""));
        Workspace ws(tool_a);
        ws.write_input(c.onefile, c.big_endian);
        std::vector<std::string> opts;
        if (c.onefile) opts.push_back("-O");
        if (c.big_endian) opts.push_back("-B");
        const RunResult r = ws.run(opts, ws.words("in", "out", "0"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ws.output(c.onefile), ws.sim.stack) << "host order, sample for sample";
    }
}

TEST(Phasecorr, PerImageLayoutCorrectsInPlace) {
    Workspace ws(tool_a);
    ws.write_input(false);
    ASSERT_EQ(ws.run({}, ws.words("in", "out", "3")).status, 0);
    const auto separate = ws.output(false, "out");

    const RunResult r = ws.run({}, ws.words("in", "in", "3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.output(false, "in"), separate);
    // Every image of a slice is read before the first of them is rewritten.
    for (int isl = 0; isl < ws.sim.params.nslc; ++isl) {
        const auto last_read = fmri::image_name("in", static_cast<std::int64_t>(isl + 1) * ws.sim.params.nframes - 1);
        const auto first_write = fmri::image_name("in", static_cast<std::int64_t>(isl) * ws.sim.params.nframes);
        EXPECT_LT(r.out.find("file: " + last_read + " \n"), r.out.find("write: " + first_write + " \n")) << isl;
    }

    // The onefile layout gives the same images.
    ws.write_input(true);
    ASSERT_EQ(ws.run({"-O"}, ws.words("in", "one", "3")).status, 0);
    EXPECT_EQ(ws.output(true, "one"), separate);
}

// In place, each image goes through a temporary file beside the file its name leads to:
// a link keeps pointing at the corrected data, an image keeps its permission bits, an image
// with a second hard link is written where it is (a rename would split the two names), and
// nothing but the images is left behind.
TEST(Phasecorr, InPlaceCorrectionKeepsLinksPermissionsAndHardLinks) {
    SimParams params;
    params.nslc = 1;
    params.nframes = 20;
    Workspace ws(tool_a, params);
    ws.write_input(false);
    ASSERT_EQ(ws.run({}, ws.words("in", "out", "3")).status, 0);
    const auto separate = ws.output(false, "out");

    const auto mode_640 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(ws.at("in.002"), mode_640);
    fs::create_directory(ws.at("real"));
    fs::rename(ws.at("in.003"), ws.at("real/three"));
    fs::create_symlink("real/three", ws.at("in.003"));
    fs::create_hard_link(ws.at("in.004"), ws.at("keep"));
    const auto names = ws.files();

    const RunResult r = ws.run({}, ws.words("in", "in", "3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.output(false, "in"), separate);
    EXPECT_EQ(fs::status(ws.at("in.002")).permissions(), mode_640);
    EXPECT_TRUE(fs::is_symlink(ws.at("in.003")));
    EXPECT_EQ(read_file(ws.at("keep")), read_file(ws.at("in.004")));
    EXPECT_EQ(ws.files(), names);
    EXPECT_EQ(std::distance(fs::directory_iterator(ws.at("real")), fs::directory_iterator()), 1);
}

// A corrected image that cannot be written completely leaves its original as it was; the
// run goes on and ends with status 1. Files here may not grow past half an image, so every
// temporary file falls short (a limit any user may set on their own runs).
TEST(Phasecorr, FailedInPlaceWritesLeaveTheOriginals) {
    SimParams params;
    params.npix = 64;
    params.nslc = 1;
    params.nframes = 8;
    Workspace ws(tool_a, params);
    ws.write_input(false);
    const auto names = ws.files();
    const auto originals = ws.output(false, "in");

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write instead of a signal
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const RunResult r = ws.run({}, ws.words("in", "in", "3"));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(r.status, 1);
    std::string want;
    for (int k = 0; k < 8; ++k) want += "Can't write image_file\n";
    EXPECT_EQ(r.err, want + "Run incomplete: 0 image(s) could not be read, 8 image(s) could not be written\n");
    EXPECT_NE(r.out.find("write: in.008 \nDone!\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(ws.output(false, "in"), originals);
    EXPECT_EQ(ws.files(), names);
}

// A corrected image whose temporary file cannot be completed (the disk fills, or its close
// fails) leaves its original as it was and no temporary file behind; the run goes on.
TEST(Phasecorr, InPlaceTemporaryFilesThatFailLeaveTheOriginals) {
    SimParams params;
    params.nslc = 1;
    params.nframes = 8;
    const std::int64_t nbpi = 2 * static_cast<std::int64_t>(params.npix) * params.npix;
    struct Case {
        const char* what;
        void (*make)(const Workspace&, FaultFiles&, std::int64_t);
    } cases[] = {
        {"full disk in the middle of an image",
         [](const Workspace& ws, FaultFiles& files, std::int64_t bytes) { files.full_disk(ws.at("."), bytes / 2); }},
        {"failed close", [](const Workspace& ws, FaultFiles& files, std::int64_t) { files.failed_close(ws.at(".")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws(tool_a, params);
        ws.write_input(false);
        const auto names = ws.files();
        const auto originals = ws.output(false, "in");
        FaultFiles files;
        c.make(ws, files, nbpi);
        const RunResult r = ws.run_here({}, ws.words("in", "in", "3"), files);
        EXPECT_EQ(r.status, 1);
        std::string want;
        for (int k = 0; k < 8; ++k) want += "Can't write image_file\n";
        EXPECT_EQ(r.err, want + "Run incomplete: 0 image(s) could not be read, 8 image(s) could not be written\n");
        EXPECT_EQ(ws.output(false, "in"), originals);
        EXPECT_EQ(ws.files(), names);
    }
}

// An original that is not writable, or a folder where no temporary file can be made, fails
// as an image that cannot be opened does; the images before it are already corrected.
TEST(Phasecorr, InPlaceImageThatCannotBeReplacedEndsTheRun) {
    struct Case {
        const char* what;
        void (*make)(const Workspace&, FaultFiles&);
    } cases[] = {
        {"read-only image", [](const Workspace& ws, FaultFiles& files) { files.deny_writes(ws.at("in.005")); }},
        {"image in a read-only folder",
         [](const Workspace& ws, FaultFiles& files) {
             fs::create_directory(ws.at("ro"));
             fs::rename(ws.at("in.005"), ws.at("ro/five"));
             fs::create_symlink("ro/five", ws.at("in.005"));
             files.deny_writes(ws.at("ro"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimParams params;
        params.nslc = 1;
        params.nframes = 20;
        Workspace ws(tool_a, params);
        ws.write_input(false);
        ASSERT_EQ(ws.run({}, ws.words("in", "out", "3")).status, 0);
        const auto separate = ws.output(false, "out");
        const auto originals = ws.output(false, "in");
        FaultFiles files;
        c.make(ws, files);
        const auto names = ws.files();

        const RunResult r = ws.run_here({}, ws.words("in", "in", "3"), files);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't open image_file in.005!\n");
        const auto now = ws.output(false, "in");
        const auto npts = static_cast<std::ptrdiff_t>(ws.sim.npts());
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + 4 * npts, separate.begin())) << "in.001 to in.004 corrected";
        EXPECT_TRUE(std::equal(now.begin() + 4 * npts, now.end(), originals.begin() + 4 * npts)) << "the rest as read";
        EXPECT_EQ(ws.files(), names);
    }
}

TEST(Phasecorr, OnefileOutputThatIsTheInputIsRefused) {
    Workspace ws(tool_a);
    ws.write_input(true);
    fs::create_symlink("in", ws.at("soft"));
    fs::create_hard_link(ws.at("in"), ws.at("hard"));
    const std::string before = read_file(ws.at("in"));
    for (const char* out : {"in", "./in", "soft", "hard"}) {
        SCOPED_TRACE(out);
        const RunResult r = ws.run({"-O", "-C"}, ws.words("in", out, "3"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("same file"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(ws.at("in")), before);
        EXPECT_FALSE(file_exists(ws.at("in.retcof")));
    }
}

TEST(Phasecorr, TooFewWordsPrintTheUsage) {
    Workspace ws(tool_a);
    const auto names = ws.files();
    auto words = ws.words("in", "out", "3");
    words.erase(words.begin());
    const RunResult r = ws.run_raw({}, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Usage: ") + PROGRAM_PHASECORR_A +
                         " [-B] [-N npix] [-O] [-C] [-t slicetime] [-T timesfile] infile outfile physfile nframes nslc time/frm(s) "
                         "mode\n"
                         "  if outfile == 'none' does not write output\n"
                         "  -B for Big Endian input format (applies only for little Endian platform)\n"
                         "  npix, default is 64\n"
                         "  -O for single input file ('onefile') format\n"
                         "  -C to save Fourier coeffs\n"
                         "  -t slicetime correction: 0 = none, 1 = sequential (default), 2 = intlvd\n"
                         "  -T timesfile: slice times (s from frame start), one per slice; replaces -t\n"
                         "  mode = 1:ECG, 2:resp, 3:both\n"
                         "This is source rev 11: 1/19/11\n\n");
    EXPECT_EQ(ws.files(), names);
}

TEST(Phasecorr, BadOptionsAndValuesAreRefusedBeforeAnyFileIsCreated) {
    Workspace ws(tool_a);
    ws.write_input(true);
    const auto names = ws.files();
    const std::string turkey = "U turkey!  Poopoo switches or args.  Try again.\n";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> positional;
        const char* out;          // exact standard output
        const char* err_contains;
    } cases[] = {
        {{"-O", "-x"}, ws.words("in", "out", "3"), turkey.c_str(), ""},
        {{"-O", "-O", "-O", "-O", "-O", "-O", "-N"}, {}, turkey.c_str(), ""},  // value missing
        {{"-O", "-C"}, {"in", "out", "rec.phys", "5", "3", "1", "3"}, "", "frames"},
        {{"-O", "-C"}, {"in", "out", "rec.phys", "5001", "3", "1", "3"}, "", "frames"},
        {{"-O", "-C"}, {"in", "out", "rec.phys", "60", "65", "1", "3"}, "", "slices"},
        {{"-O", "-C"}, {"in", "out", "rec.phys", "60", "0", "1", "3"}, "", "slices"},
        {{"-O", "-C", "-N", "0"}, ws.words("in", "out", "3"), "", "npix"},
        {{"-O", "-C", "-N", "32768"}, ws.words("in", "out", "3"), "", "npix"},
        {{"-O", "-C"}, {"in", "out", "rec.phys", "60", "3", "0", "3"}, "", "Time per frame"},
        {{"-O", "-C"}, {"in", "out", "rec.phys", "60", "3", "1", "99999999999"}, "", "mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(options_text(c.options) + options_text(c.positional));
        const RunResult r = ws.run(c.options, c.positional);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        EXPECT_EQ(ws.files(), names);
    }
}

TEST(Phasecorr, MissingPerImageFileEndsTheRun) {
    Workspace ws(tool_a);
    ws.write_input(false);
    const int nf = ws.sim.params.nframes;
    const std::string missing = fmri::image_name("in", nf + 5);  // slice 2, frame 5
    fs::remove(ws.at(missing));
    const RunResult r = ws.run({}, ws.words("in", "out", "3"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open image_file " + missing + "!\n");
    EXPECT_TRUE(file_exists(ws.at(fmri::image_name("out", nf - 1)))) << "slice 1 is written";
    EXPECT_FALSE(file_exists(ws.at(fmri::image_name("out", nf))));
    EXPECT_EQ(r.out.find("Done!"), std::string::npos);
}

TEST(Phasecorr, TruncatedStackIsReportedAndEndsWithStatusOne) {
    Workspace ws(tool_a);
    ws.write_input(true);
    ASSERT_EQ(ws.run({"-O"}, ws.words("in", "good", "3")).status, 0);
    const auto good = ws.output(true, "good");
    // Drop the last image and half of the one before it.
    const auto size = fs::file_size(ws.at("in"));
    fs::resize_file(ws.at("in"), size - static_cast<std::uintmax_t>(3 * ws.sim.npts()));

    const RunResult r = ws.run({"-O"}, ws.words("in", "out", "3"));
    EXPECT_EQ(r.status, 1);
    const std::string n = std::to_string(ws.nimg());
    const std::string n1 = std::to_string(ws.nimg() - 1);
    EXPECT_EQ(r.err.find("Can't read image " + n1 + "!\nCan't read image " + n + "!\n"), 0u) << r.err;
    EXPECT_NE(r.err.find("2 image(s) could not be read"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(count_of(r.err, "\n"), 3u) << "two read messages, then the summary last";
    EXPECT_TRUE(r.out.size() >= 7 && r.out.compare(r.out.size() - 7, 7, "Done!\n\n") == 0) << r.out;
    // The slices before the damaged one are corrected as before.
    const auto out = ws.output(true);
    const std::size_t intact = static_cast<std::size_t>(2 * ws.sim.params.nframes * ws.sim.npts());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(intact), good.begin()));
}

// A onefile stack is read in runs of images, per-image stacks an image at a time: after a
// short read both must leave the same samples in place of those not read (the image
// buffer's: the last corrected image at a slice's first frame, else the image before), so
// the same stack cut short gives the same images and coefficients in both layouts.
TEST(Phasecorr, ShortReadsGiveTheSameResultInBothLayouts) {
    struct Case {
        int cut_image;  // the image cut in half; every later one is missing
        bool big_endian;
        const char* outfile;
    } cases[] = {{0, false, "out"}, {1 * 40, false, "out"}, {1 * 40 + 4, true, "out"}, {1 * 40 + 8, false, "out"},
                 {2 * 40 - 1, false, "none"}, {1 * 40, true, "none"}};
    // 128 x 128 images: a onefile stack is read 8 images at a time, so image 48 begins a run.
    SimParams params;
    params.nframes = 40;
    params.nslc = 3;
    params.npix = 128;
    for (const auto& c : cases) {
        SCOPED_TRACE("cut at image " + std::to_string(c.cut_image) + (c.big_endian ? " -B " : " ") + c.outfile);
        Workspace ws(tool_a, params);
        ASSERT_EQ(ws.sim.params.nframes, 40);
        const auto nbpi = static_cast<std::uintmax_t>(2 * ws.sim.npts());
        write_stack(ws.at("in"), true, ws.sim.stack, ws.sim.npts(), c.big_endian);
        write_stack(ws.at("pin"), false, ws.sim.stack, ws.sim.npts(), c.big_endian);
        fs::resize_file(ws.at("in"), static_cast<std::uintmax_t>(c.cut_image) * nbpi + nbpi / 2);
        for (std::int64_t k = c.cut_image; k < ws.nimg(); ++k)
            fs::resize_file(ws.at(fmri::image_name("pin", k)), k == c.cut_image ? nbpi / 2 : 0);
        const std::string pout = std::string(c.outfile) == "none" ? "none" : "pout";
        std::vector<std::string> opts = {"-C"};
        if (c.big_endian) opts.push_back("-B");
        const RunResult pr = ws.run(opts, ws.words("pin", pout, "3"));
        opts.push_back("-O");
        const RunResult r = ws.run(opts, ws.words("in", c.outfile, "3"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(pr.status, 1);
        EXPECT_TRUE(read_file(ws.at("in.retcof")) == read_file(ws.at("pin.retcof"))) << "coefficients differ";
        if (pout != "none") {
            EXPECT_TRUE(ws.output(true) == ws.output(false, "pout")) << "images differ";
        }
    }
}

TEST(Phasecorr, FailedWritesEndWithStatusOne) {
    struct Case {
        const char* link;  // on a full disk
        const char* outfile;
        const char* err_contains;
    } cases[] = {
        {"in.retcof", "out", "in.retcof"},
        {"full", "full", "Can't write image 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Workspace ws(tool_a);
        ws.write_input(true);
        FaultFiles files;
        files.full_disk(ws.at(c.link), 0);
        const RunResult r = ws.run_here({"-O", "-C"}, ws.words("in", c.outfile, "3"), files);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Done!\n\n"), std::string::npos);
    }
}

TEST(Phasecorr, FlatRespirationIsRefusedAfterTheOutputsAreCreated) {
    Workspace ws(tool_a);
    ws.write_input(true);
    std::vector<int> resp(2000, 512);
    testing_support::write_file(ws.at("rec.phys"), recording_text({50, 140, 230, 320}, resp));
    const RunResult r = ws.run({"-O", "-C"}, ws.words("in", "out", "3"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("flat"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("time0 = "), std::string::npos) << "refused once the recording is read";
    EXPECT_EQ(read_file(ws.at("out")), "");
    EXPECT_EQ(read_file(ws.at("in.retcof")), "");
}

TEST(Phasecorr, ZeroSumOfSquaresIsReportedPerSlice) {
    // A respiration trace at its smallest amplitude at every slice time: the respiratory
    // phase is 0 throughout, so its sines vanish.
    Workspace ws(tool_a);
    ws.write_input(true);
    std::vector<int> resp(static_cast<std::size_t>(61 / fmri::profile_a.Tresp + 0.5), 0);
    resp[1] = 100;
    std::vector<int> trig;
    for (int k = 0; k < 80; ++k) trig.push_back(30 + 90 * k);
    testing_support::write_file(ws.at("rec.phys"), recording_text(trig, resp));
    const RunResult r = ws.run({"-O", "-C"}, ws.words("in", "out", "3"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "slice 1: sum of squares is 0 for b1r b2r; coefficients set to 0\n"
                     "slice 2: sum of squares is 0 for b1r b2r; coefficients set to 0\n"
                     "slice 3: sum of squares is 0 for b1r b2r; coefficients set to 0\n");
    const auto coef = testing_support::read_floats(ws.at("in.retcof"));
    const auto npts = static_cast<std::size_t>(ws.sim.npts());
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t k : {5u, 7u})
            for (std::size_t i = 0; i < npts; ++i) ASSERT_EQ(coef[(8 * s + k) * npts + i], 0.0f);
}

TEST(Phasecorr, ProgressLinesFollowTheRun) {
    SimParams params;
    params.npix = 4;
    params.nslc = 2;
    params.nframes = 6;
    Workspace ws(tool_a, params);
    ws.write_input(false);
    const RunResult r = ws.run({}, ws.words("in", "out", "1"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "time0 = 1.000\n";
    for (int isl = 0; isl < 2; ++isl) {
        want += "slice " + std::to_string(isl + 1) + "\nbegin detrend\n";
        for (int f = 0; f < 6; ++f) want += "file: " + fmri::image_name("in", isl * 6 + f) + " \n";
        want += "begin fit\napply correction\n";
        for (int f = 0; f < 6; ++f) want += "write: " + fmri::image_name("out", isl * 6 + f) + " \n";
    }
    want += "Done!\n\n";
    ASSERT_NE(r.out.find("Using PPG Trigs\naverage HR = "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find("time0 = ")), want);
}

}  // namespace
