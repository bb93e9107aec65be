/*
 * Describes the physregr command line for one profile as two tables bound to Params members, six
 * positional words and a set of options, and turns argv into Params. parse takes the positional
 * words first, sets Tscan from TR and nframes, then takes the options and slice times, and checks
 * the result last, so every refusal sees the final values.
 */
#include <string>

#include "cmdline.h"
#include "params.h"
#include "physio.h"
#include "run.h"

namespace fmri::physregr {

namespace {

// The order here is the order of the words on the command line, and each entry writes one Params
// member.
const cli::Positional<Params> positional[] = {
    {"infile", &Params::infile},   {"outfile", &Params::outfile}, {"physfile", &Params::physfile},
    {"nframes", &Params::nframes}, {"nslc", &Params::nslc},       {"time/frm(s)", &Params::TR},
};

const cli::OptionRow<Params> options[] = {
    cli::big_endian_option<Params>(),
    {'b', nullptr, &Params::writebetas, "  -b to write beta maps\n"},
    cli::npix_option<Params>("  npix default is 64\n"),
    {'e', nullptr, &Params::physonly, "  -e to only extract hrate and resp timeseries\n"},
    {'w', "Twin", &Params::Twin, "  Twin = width (s) of ave window, default is 6s\n"},
    {'m', "mode", &Params::mode, "  mode = 1 (resp), 2 (hrate), 3 (both) [3]\n"},
    cli::slicetime_option<Params>(),
    cli::times_option<Params>(),
};

void check(const Params& p) {
    check_run_parameters(p.nslc, p.nframes, p.TR, p.npix, slice_limit(p.timesfile.has_value()));
    if (p.nframes < min_frames)
        fatal("Number of frames %d is too small for the regression: at least %d are needed (frames "
              "1 to %d are not fitted, and the model has 6 terms)\n",
              p.nframes, min_frames, first_fitted_frame);
    // The negated conjunction also refuses a NaN window, since both comparisons are false for NaN.
    if (!(p.Twin > 0.0f && p.Twin <= max_window))
        fatal("Averaging window (-w) %g s is not supported: it must be more than 0 and at most %g s\n",
              static_cast<double>(p.Twin), static_cast<double>(max_window));
}

}  // namespace

Params parse(int argc, char** argv, const Profile& profile) {
    const std::string own_name = std::string("physregr-") + profile.name;
    const cli::CommandLine<Params> cl{own_name.c_str(), revision, positional, options};
    const cli::Words words = cli::split(argc, argv, cl);
    Params p;
    cli::take_positional(p, words, cl);
    p.Tscan = scan_duration(p.TR, p.nframes);
    cli::take_options(p, words, cl);
    cli::take_slice_times(p, words, cl);
    check(p);
    return p;
}

}  // namespace fmri::physregr
