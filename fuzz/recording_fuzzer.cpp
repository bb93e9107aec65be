// Physiological recording: splitting, trigger clean-up or pulse detection, the report lines
// and every refusal, on arbitrary text, in both profiles and for both tools.
#include <cstdint>
#include <string>

#include "physio.h"
#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the profile, the tool and a scan length.
    const std::uint8_t sel = data[0];
    const fmri::Profile& p = (sel & 1) ? fmri::profile_b : fmri::profile_a;
    const fmri::ToolPhysio& tool = (sel & 2) ? fmri::phase_physio : fmri::regression_physio;
    const float Tscan = static_cast<float>(sel >> 2) * 0.5f;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        fmri::Recording rec = fmri::parse_recording(text, "fuzz", Tscan, p, tool);
        for (std::size_t i = 1; i < rec.trig.size(); ++i)
            if (!(rec.trig[i] > rec.trig[i - 1])) __builtin_trap();
        if (rec.trig.size() < 2 || rec.time0 < 0) __builtin_trap();
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
