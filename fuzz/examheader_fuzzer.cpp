// Exam header: key search and number scanning, the value checks and the orientation built
// from the corner points, on arbitrary text.
#include <cmath>
#include <cstdint>
#include <string>

#include "convert.h"
#include "efile.h"
#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        fmri::nifticonv::ExamHeader h;
        if (fmri::nifticonv::parse_efile(text, h, "fuzz") != fmri::nifticonv::efile_ok) return 0;
        fmri::nifticonv::check_exam(h, "fuzz");
        const fmri::nifticonv::Orientation o = fmri::nifticonv::orientation(h, "fuzz");
        for (float v : o.quat)
            if (!std::isfinite(v)) __builtin_trap();
        for (float v : o.qoff)
            if (!std::isfinite(v)) __builtin_trap();
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
