// fmri-simulate: writes a realistic functional run with physiological noise and the
// physiological recording made during it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sim.h"
#include "simbids.h"
#include "version.h"

namespace {

const char* const usage_text =
    "Usage: %s [options] stack physfile nframes nslc time/frm(s)\n"
    "Writes a simulated functional run: the image stack (signed 16-bit samples, host byte\n"
    "order unless -B) and the physiological recording made during it (stored cardiac\n"
    "triggers with a few missed and a few extra beats, respiration, optionally the pulse\n"
    "waveform). Every voxel carries a baseline, a linear drift, noise, fluctuations driven by\n"
    "respiration volume and heart rate through slow responses, and fluctuations locked to\n"
    "the cardiac and respiratory phases. The same options and seed give the same files.\n"
    "  -p a|b       physio profile of the recording: a = cardiac 0.01 s, respiration 0.04 s;\n"
    "               b = both 0.025 s (default a)\n"
    "  -N npix      image size, npix x npix (default 64)\n"
    "  -s seed      seed of the simulation, a non-negative integer (default 1)\n"
    "  -t slicetime slice order within a frame: 0 = none, 1 = sequential (default), 2 = intlvd\n"
    "  -L seconds   recording before the scan starts (default 10)\n"
    "  -P           also write the pulse waveform section (default: stored triggers only)\n"
    "  -I           one file per image, stack.001, stack.002, ... (default: one file)\n"
    "  -B           store the stack big-endian\n"
    "  -D bids_dir  also write the run as a one-subject BIDS dataset there (implies -P)\n"
    "  -T           also write the injected signals as 32-bit floats, one value per voxel in\n"
    "               the stack's image order: stack.rvhrsig (driven by respiration volume and\n"
    "               heart rate) and stack.phasesig (locked to the cardiac and respiratory phase)\n"
    "Example: %s -N 64 -T sample/run.img sample/run.phys 240 12 2.0\n";

// Prints the usage text to stderr and exits with status 1; the format takes the program name
// twice, once for the usage line and once for the example.
[[noreturn]] void usage(const char* prog) {
    std::fprintf(stderr, usage_text, prog, prog);
    std::exit(1);
}

// Ends the program with status 1, quoting the rejected word after the option's name.
[[noreturn]] void refuse(const char* what, const char* word) {
    std::fprintf(stderr, "fmri-simulate: %s '%s' is not valid\n", what, word);
    std::exit(1);
}

// Takes only a whole base-10 word within [lo, hi]: "12x" leaves end on 'x' and is refused, ""
// leaves end at word, and an out-of-range value sets errno to ERANGE.
long whole_number(const char* word, const char* what, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(word, &end, 10);
    if (errno || end == word || *end || v < lo || v > hi) refuse(what, word);
    return v;
}

// As whole_number, but "inf" and "nan" parse without setting errno, so the isfinite test is what
// refuses them.
double real_number(const char* word, const char* what, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word, &end);
    if (errno || end == word || *end || !std::isfinite(v) || v < lo || v > hi) refuse(what, word);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (fmri::asks_version(argc, argv)) return fmri::print_version("fmri-simulate");
    fmri::sim::Options o;
    std::string bids_dir;
    // With getopt's own messages off, an unknown option or a missing argument comes back as '?'
    // and reaches usage().
    opterr = 0;
    int c;
    // The leading '+' makes getopt stop at the first word that is not an option, so every option
    // must come before the five positional words.
    while ((c = getopt(argc, argv, "+p:N:s:t:L:PIBTD:")) != -1) {
        switch (c) {
        case 'p':
            // Only the exact words "a" and "b" pass ("ab" is refused), and the profile keeps just
            // their one letter.
            if (std::strcmp(optarg, "a") != 0 && std::strcmp(optarg, "b") != 0) refuse("profile", optarg);
            o.profile = optarg[0];
            break;
        case 'N': o.npix = static_cast<int>(whole_number(optarg, "npix", 1, 32767)); break;
        // The upper bound is the largest value a 32-bit long holds, so strtol gives the same range
        // on every host.
        case 's': o.seed = static_cast<std::uint64_t>(whole_number(optarg, "seed", 0, 2147483647)); break;
        case 't': o.slicetime = static_cast<int>(whole_number(optarg, "slicetime", 0, 2)); break;
        case 'L': o.lead = real_number(optarg, "lead time", 0, 3600); break;
        case 'P': o.pulse = true; break;
        case 'I': o.per_image = true; break;
        case 'B': o.big_endian = true; break;
        case 'T': o.truth = true; break;
        case 'D':
            // An empty folder name is refused here, because an empty bids_dir is what means -D was
            // not given.
            if (!*optarg) refuse("BIDS folder", optarg);
            bids_dir = optarg;
            // The dataset's physiological recording is the pulse waveform, as real ones are.
            o.pulse = true;
            break;
        default: usage(argv[0]);
        }
    }
    // Exactly five positional words: stack, physfile, nframes, nslc, time/frm.
    if (argc - optind != 5) usage(argv[0]);
    o.stack = argv[optind];
    o.physfile = argv[optind + 1];
    o.nframes = static_cast<int>(whole_number(argv[optind + 2], "nframes", 1, 1000000));
    o.nslc = static_cast<int>(whole_number(argv[optind + 3], "nslc", 1, 4096));
    o.TR = real_number(argv[optind + 4], "time/frm(s)", 0.001, 3600);
    // The dataset's refusal is checked before anything is simulated or written, so a refused -D
    // leaves no stack or recording behind.
    if (!bids_dir.empty()) {
        if (const std::string why = fmri::sim::bids_refusal(o); !why.empty()) {
            std::fprintf(stderr, "fmri-simulate: %s\n", why.c_str());
            return 1;
        }
    }

    // One physiology feeds the recording, the drivers of the stack and the BIDS dataset, so all
    // three describe the same run.
    const fmri::sim::Physiology ph = fmri::sim::simulate_physiology(o);
    if (!fmri::sim::write_recording(ph, o)) {
        std::fprintf(stderr, "fmri-simulate: cannot write %s: %s\n", o.physfile.c_str(), std::strerror(errno));
        return 1;
    }
    const fmri::sim::Drivers d = fmri::sim::make_drivers(ph, o);
    const std::string err = fmri::sim::write_stack(d, o);
    if (!err.empty()) {
        std::fprintf(stderr, "fmri-simulate: %s\n", err.c_str());
        return 1;
    }
    // The summary is printed only once both the recording and the stack are written, and before
    // the dataset is attempted.
    std::printf("%s: %d slices x %d frames of %d x %d, %g s per frame; %s: %zu stored triggers%s, "
                "%zu respiration samples, scan starts at %.3f s\n",
                o.stack.c_str(), o.nslc, o.nframes, o.npix, o.npix, o.TR, o.physfile.c_str(), ph.stored.size(),
                o.pulse ? " and the pulse waveform" : "", ph.resp.size(), ph.scan_start);
    // The dataset comes last because write_bids reads the finished stack file back to form the
    // NIfTI run; a failure here still exits 1 after the summary.
    if (!bids_dir.empty()) {
        const std::string bids_err = fmri::sim::write_bids(bids_dir, ph, o);
        if (!bids_err.empty()) {
            std::fprintf(stderr, "fmri-simulate: %s\n", bids_err.c_str());
            return 1;
        }
        std::printf("%s: the run as a BIDS dataset, sub-01 task rest\n", bids_dir.c_str());
    }
    return 0;
}
