// The simulator built without the NIfTI C library: -D is refused with the reason.
#include "simbids.h"

namespace fmri::sim {

namespace {
const char* const reason = "-D is not available: the simulator was built without the NIfTI C library (libnifti2-dev)";
}

std::string bids_refusal(const Options&) { return reason; }

std::string write_bids(const std::string&, const Physiology&, const Options&) { return reason; }

}  // namespace fmri::sim
