// Small recordings and stacks made inside the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace physregr_fixtures {

struct RecordingShape {
    char profile = 'a';
    double lead = 10.0;     // s of recording before the scan
    double Tscan = 80.0;    // s
    double period = 0.85;   // mean beat interval, s
    bool vary = true;       // beat-to-beat variation; false: exactly periodic, starting at 1 s
    bool flat = false;      // a flat respiration trace
    int max_triggers = -1;  // keep at most this many stored triggers
    bool pulse = false;     // add the pulse waveform section
};

// The text of a recording in the format the tools read.
std::string recording_text(const RecordingShape& r);

// A deterministic stack: baseline, trend and a little structured variation.
std::vector<std::int16_t> stack_samples(int npix, int nslc, int nframes);

std::vector<std::int16_t> byte_swapped(std::vector<std::int16_t> s);

}  // namespace physregr_fixtures
