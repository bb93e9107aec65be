#include "driver.h"

#include <cstdio>
#include <filesystem>

#include "cmdline.h"
#include "design.h"
#include "identity.h"
#include "kernels.h"
#include "params.h"
#include "regress.h"
#include "run.h"
#include "series.h"
#include "stack.h"

namespace fmri::physregr {

namespace {

void print_usage(const char* progname) {
    std::fprintf(stderr, "Usage: %s%s", progname, usage_first_line);
    for (const char* line : usage_lines) std::fputs(line, stderr);
    cli::print_revision(revision);
}

RunParams read_command_line(int argc, char** argv) {
    const auto options = cli::scan_options(argc, argv, "BbN:ew:m:t:");
    RunParams rp;
    rp.infile = cli::word_from_end(argc, argv, 6);
    rp.outfile = cli::word_from_end(argc, argv, 5);
    rp.physfile = cli::word_from_end(argc, argv, 4);
    rp.nframes = cli::int_word(cli::word_from_end(argc, argv, 3), "nframes");
    rp.nslc = cli::int_word(cli::word_from_end(argc, argv, 2), "nslc");
    rp.TR = cli::real_word(cli::word_from_end(argc, argv, 1), "time/frm(s)");
    rp.Tscan = scan_duration(rp.TR, rp.nframes);
    for (const auto& o : options) {
        switch (o.letter) {
        case 'B': rp.bigin = true; break;
        case 'b': rp.writebetas = true; break;
        case 'N': rp.npix = cli::int_word(o.value.c_str(), "npix"); break;
        case 'e': rp.physonly = true; break;
        case 'w': rp.Twin = cli::real_word(o.value.c_str(), "Twin"); break;
        case 'm': rp.mode = cli::int_word(o.value.c_str(), "mode"); break;
        case 't': rp.slicetime = cli::int_word(o.value.c_str(), "slicetime"); break;
        }
    }
    return rp;
}

void check_run(const RunParams& rp) {
    check_run_parameters(rp.nslc, rp.nframes, rp.TR, rp.npix);
    if (rp.nframes < min_frames)
        fatal("Number of frames %d is too small for the regression: at least %d are needed (frames "
              "1 to %d are not fitted, and the model has 6 terms)\n",
              rp.nframes, min_frames, first_fitted_frame);
    if (!(rp.Twin > 0.0f && rp.Twin <= max_window))
        fatal("Averaging window (-w) %g s is not supported: it must be more than 0 and at most %g s\n",
              static_cast<double>(rp.Twin), static_cast<double>(max_window));
}

// No file the run writes may be a file it reads or another file it writes: swapping the
// outfile and physfile words by mistake must not destroy the only copy of a recording.
// Extraction mode writes only the two text files.
void refuse_overlapping_files(const RunParams& rp) {
    std::vector<NamedFile> reads{{rp.physfile, "physiological recording"}};
    std::vector<NamedFile> writes{{rp.physfile + ".rvhr", "series file"}, {rp.physfile + ".rvhrx", "regressor file"}};
    if (!rp.physonly) {
        reads.push_back({rp.infile, "input stack"});
        writes.push_back({rp.outfile, "output stack"});
        if (rp.writebetas)
            for (int isl = 0; isl < rp.nslc; ++isl) {
                writes.push_back({beta_name(rp.outfile, isl, ".betr"), "beta map"});
                writes.push_back({beta_name(rp.outfile, isl, ".beth"), "beta map"});
            }
    }
    refuse_overlaps(reads, writes);
    // A missing input stack is found when the pass opens it, after the series file exists;
    // a folder in its place is a plain mistake and is refused before anything is written.
    if (!rp.physonly && std::filesystem::is_directory(rp.infile))
        fatal("Can't open input file %s!\n", rp.infile.c_str());
}

}  // namespace

int physregr_main(int argc, char** argv, const Profile& profile, FileSystem& fs) {
    if (cli::too_few_words(argc, 6)) {
        print_usage(argv[0]);
        return 1;
    }
    RunParams rp = read_command_line(argc, argv);
    check_run(rp);
    refuse_overlapping_files(rp);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    check_kernels(k, rp.TR);
    rp.slorder = make_slorder(rp.slicetime, rp.nslc);

    const Series s = getrvhr(rp, profile, fs);
    check_regressors(s, k);

    TransferLog log;
    write_series_file(rp, s, log);
    return regression_pass(rp, s, k, log, fs);
}

}  // namespace fmri::physregr
