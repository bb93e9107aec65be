#include "driver.h"

#include <cstdio>
#include <filesystem>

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

// No file the run writes may be a file it reads or another file it writes: swapping the
// outfile and physfile words by mistake must not destroy the only copy of a recording.
// Extraction mode writes only the two text files.
void refuse_overlapping_files(const Params& rp) {
    std::vector<NamedFile> reads{{rp.physfile, "physiological recording"}};
    if (rp.timesfile) reads.push_back({*rp.timesfile, "slice times file"});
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
    // A name the system cannot even look up (a link loop, a component too long) is left to
    // that open, like a missing file.
    std::error_code unknown;
    if (!rp.physonly && std::filesystem::is_directory(rp.infile, unknown))
        fatal("Can't open input file %s!\n", rp.infile.c_str());
}

}  // namespace

int run(Params rp, const Profile& profile, FileSystem& fs) {
    refuse_overlapping_files(rp);
    const Kernels k = makehrfs(kernel_length(rp.TR), rp.TR);
    check_kernels(k, rp.TR);
    rp.slorder = make_slorder(rp.slicetime, rp.nslc);
    if (rp.timesfile) rp.slice_frac = read_slice_times(*rp.timesfile, rp.TR_decimal, rp.nslc, fs);

    const Series s = getrvhr(rp, profile, fs);
    check_regressors(s, k);

    TransferLog log;
    write_series_file(rp, s, log);
    return regression_pass(rp, s, k, log, fs);
}

}  // namespace fmri::physregr
