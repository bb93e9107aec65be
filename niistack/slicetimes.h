// The run's JSON sidecar and the slice acquisition times taken from it.
#pragma once

#include "fsys.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fmri::niistack {

// The JSON files niistack reads (a sidecar, split's scale file) are small: a larger one is
// no such file, and nesting deeper than this would only make every later walk of it recurse.
inline constexpr std::size_t max_json_bytes = 1 << 20;
inline constexpr int max_json_depth = 64;

// The text of one of those files, refused (ending the run) unless it is a regular file of
// at most max_json_bytes; a FIFO or device is refused without being opened.
std::string read_json_text(FileSystem& fs, const std::string& path);

// Parses JSON nested at most max_json_depth deep; a discarded value with `error` set
// ("not valid JSON", or the depth) otherwise.
nlohmann::json parse_json(const std::string& text, std::string& error);

struct Sidecar {
    std::optional<double> repetition_time;           // RepetitionTime, seconds
    std::optional<std::vector<double>> slice_timing;  // SliceTiming, seconds, along the slice axis
    std::string slice_encoding_direction;            // SliceEncodingDirection, "" when absent
};

// Parses a sidecar's text. Fields other than the three are ignored; one of them with the
// wrong type (or a TR that is not a positive finite number) is an error, described in `error`.
std::optional<Sidecar> parse_sidecar(const std::string& text, std::string& error);

// Reads and parses a sidecar file; ends the run with a message naming it on failure.
Sidecar read_sidecar(FileSystem& fs, const std::string& path);

struct SliceTimes {
    std::vector<double> times;  // seconds, slice 0 first
    bool sequential = false;    // made up because the sidecar gives none
    std::string error;          // set when the sidecar's times cannot be used
};

// Slice `isl`'s acquisition time within a frame. SliceTiming is read along the slice axis,
// so it is reversed for the direction "k-"; a slice axis along i or j cannot be a stack's.
// Without SliceTiming the slices are taken as acquired in order, isl x TR / nslc.
SliceTimes slice_times(const Sidecar& sidecar, std::int64_t nslc, double tr);

}  // namespace fmri::niistack
