// The phase correction tool's run: command line, files, and the slice-by-slice pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fit.h"
#include "physio.h"
#include "stack.h"

namespace fmri::phasecorr {

inline constexpr const char* revision = "11: 1/19/11";

// Fewer than 6 frames leave fewer than three fitted frames (no trend can be solved); beyond
// 5000 the single-precision time sums lose too much.
inline constexpr int min_frames = 6;
inline constexpr int max_frames = 5000;

struct Params {
    std::string infile, outfile, physfile;
    int nframes = 0;
    int nslc = 0;
    float TR = 0;
    float Tscan = 0;
    int mode = 0;  // bit 0: remove the cardiac terms; bit 1: the respiratory terms
    int npix = 64;
    int slicetime = 1;
    std::optional<std::string> timesfile;  // -T
    double TR_decimal = 0;  // the time/frm(s) word in double precision, for the slice times
    bool bigin = false;
    bool onefile = false;
    bool savecoef = false;
    bool makecor = true;  // cleared by the outfile word "none"
};

// Reads and checks the command line; opens no file. The usage text, a bad option or an
// unusable value end the run (RunExit, status 1). The profile names the program when the
// command line has no words at all.
Params parse(int argc, char** argv, const Profile& profile);

// The ".retcof" file: per slice, the eight coefficient maps as raw host-order floats.
class CoefFile {
public:
    // Created (or truncated) at once: "Can't open coeff file %s!".
    CoefFile(FileSystem& fs, std::string name, std::int64_t npts, TransferLog& log);
    void write_slice(const SliceStore& st, int isl);
    // Closes the file; a failed close counts as a failed write of it.
    void finish();
    const std::string& name() const { return name_; }

private:
    void failed(const char* what, int err);

    std::string name_;
    std::int64_t npts_;
    TransferLog& log_;
    FileHandle f_;
    bool reported_ = false;
};

// The whole run after the command line; returns the exit status.
int run(const Params& s, const Profile& profile, FileSystem& fs = system_files());

}  // namespace fmri::phasecorr
