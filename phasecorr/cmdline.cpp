/*
 * Reads the phase correction tool's command line into Params: the positional table, option table
 * and usage lines form one CommandLine, whose split words fill the positional fields first, then
 * the options, then the slice times, before the range checks refuse unusable values.
 */
#include <string>

#include "cmdline.h"
#include "driver.h"
#include "physio.h"
#include "run.h"

namespace fmri::phasecorr {

namespace {

const cli::Positional<Params> positional[] = {
    {"infile", &Params::infile},   {"outfile", &Params::outfile}, {"physfile", &Params::physfile},
    {"nframes", &Params::nframes}, {"nslc", &Params::nslc},       {"time/frm(s)", &Params::TR},
    {"mode", &Params::mode},
};

const cli::OptionRow<Params> options[] = {
    cli::big_endian_option<Params>(),
    cli::npix_option<Params>("  npix, default is 64\n"),
    {'O', nullptr, &Params::onefile, "  -O for single input file ('onefile') format\n"},
    {'C', nullptr, &Params::savecoef, "  -C to save Fourier coeffs\n"},
    cli::slicetime_option<Params>(),
    cli::times_option<Params>(),
};

const char* const lines_before[] = {"  if outfile == 'none' does not write output\n"};
const char* const lines_after[] = {"  mode = 1:ECG, 2:resp, 3:both\n"};

}  // namespace

Params parse(int argc, char** argv, const Profile& profile) {
    // Kept in a named local so the pointer taken by c_str stays valid while the command line is
    // used.
    const std::string own_name = std::string("phasecorr-") + profile.name;
    const cli::CommandLine<Params> cl{.own_name = own_name.c_str(),
                                      .revision = revision,
                                      .positional = positional,
                                      .options = options,
                                      .lines_before = lines_before,
                                      .lines_after = lines_after};
    const cli::Words words = cli::split(argc, argv, cl);
    Params p;
    cli::take_positional(p, words, cl);
    // Derived from the positional words alone, before any option is read.
    p.Tscan = scan_duration(p.TR, p.nframes);
    p.makecor = p.outfile != "none";
    cli::take_options(p, words, cl);
    cli::take_slice_times(p, words, cl);

    // The frame count is checked apart from the general check, against this tool's own limits.
    if (p.nframes < min_frames || p.nframes > max_frames)
        fatal("Number of frames %d is not supported: it must be %d to %d\n", p.nframes, min_frames, max_frames);
    // The allowed slice count depends on whether a slice times file was given.
    check_run_parameters(p.nslc, p.nframes, p.TR, p.npix, slice_limit(p.timesfile.has_value()));
    return p;
}

}  // namespace fmri::phasecorr
