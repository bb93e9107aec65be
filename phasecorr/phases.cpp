/*
 * Derives a run's cardiac and respiratory phase tables from a physiological recording. The
 * recording is either read from its file or built from sections already split. Both ways build a
 * Recording and then go through compute_phases.
 */
#include "phases.h"

#include <utility>

namespace fmri::phasecorr {

PhaseTables compute_phases(Recording& rec, const RunTiming& run, const Profile& profile,
                           const std::string& physfile) {
    // Only the slice part of the run's timing goes to make_phases, and the frame count goes
    // separately.
    const SliceTiming slices{run.nslc, run.TR, run.slorder, run.slice_frac};
    return make_phases(rec, slices, run.nframes, profile, physfile);
}

PhaseTables getphase(const std::string& physfile, const RunTiming& run, const Profile& profile, FileSystem& fs) {
    Recording rec = readphys(physfile, run.Tscan, profile, phase_physio, fs);
    return compute_phases(rec, run, profile, physfile);
}

PhaseTables getphase(RecordingSections sections, const std::string& physfile, const RunTiming& run,
                     const Profile& profile) {
    Recording rec = recording_from(std::move(sections), physfile, run.Tscan, profile, phase_physio);
    return compute_phases(rec, run, profile, physfile);
}

}  // namespace fmri::phasecorr
