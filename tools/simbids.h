// A simulated run as a one-subject BIDS dataset (subject 01, task rest): the form in which
// real runs reach the study command, with the slice timing and the physiological signals
// the simulation itself used.
#pragma once

#include <string>

#include "sim.h"

namespace fmri::sim {

// Why a run with these options cannot be written as a dataset; empty when it can.
std::string bids_refusal(const Options& o);

// Writes the dataset into `dir` (made when missing) from the stack file the run wrote and
// its physiology, which must hold the pulse waveform. Each file appears under its name only
// when complete. Returns an empty string on success, else a message.
std::string write_bids(const std::string& dir, const Physiology& ph, const Options& o);

}  // namespace fmri::sim
