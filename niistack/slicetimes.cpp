/*
 * Reads a sidecar's text after checking its kind and size, and parses it with a cap on nesting
 * depth. It checks the types of three fields and turns them into per-slice acquisition times.
 * read_sidecar joins the reading and the parsing and ends the run on any error. slice_times takes
 * the parsed Sidecar with the slice count and TR and reports problems in its result's error field,
 * not by ending the run.
 */
#include "slicetimes.h"

#include "files.h"
#include "outputs.h"
#include "run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fmri::niistack {

std::string read_json_text(FileSystem& fs, const std::string& path) {
    // The kind is checked from the path before any open, so a FIFO is never read.
    const std::string kind = fmri::non_regular_kind(fs, path);
    if (!kind.empty()) fmri::refuse("%s: it is %s, not a regular file\n", path.c_str(), kind.c_str());
    std::string why;
    auto text = fmri::read_regular_file(fs, path, max_json_bytes, why);
    if (!text) fmri::refuse("cannot read %s: %s\n", path.c_str(), why.c_str());
    return std::move(*text);
}

nlohmann::json parse_json(const std::string& text, std::string& error) {
    bool too_deep = false;
    // The parser keeps its own stack, so a deep text costs nothing here; what is refused
    // is the value it would build.
    const nlohmann::json::parser_callback_t depth = [&too_deep](int level, nlohmann::json::parse_event_t event,
                                                                nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            level >= max_json_depth) {
            too_deep = true;
            return false;
        }
        // Once one container is refused, every later event is refused too, so nothing more is
        // built.
        return !too_deep;
    };
    // With exceptions off, invalid text gives a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, depth, false);
    // This is checked first: refusing a nested value need not discard the top-level result, so the
    // discarded value is returned explicitly.
    if (too_deep) {
        error = fmri::format("nested more than %d deep, which no sidecar is", max_json_depth);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    if (j.is_discarded()) error = "not valid JSON";
    return j;
}

std::optional<Sidecar> parse_sidecar(const std::string& text, std::string& error) {
    nlohmann::json j = parse_json(text, error);
    if (j.is_discarded()) return std::nullopt;
    if (!j.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    Sidecar s;
    if (auto it = j.find("RepetitionTime"); it != j.end()) {
        // A number too large for a double, such as 1e400, is read as infinity and is refused here.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
            error = "RepetitionTime is not a positive number";
            return std::nullopt;
        }
        s.repetition_time = it->get<double>();
    }
    if (auto it = j.find("SliceTiming"); it != j.end()) {
        if (!it->is_array()) {
            error = "SliceTiming is not a list of numbers";
            return std::nullopt;
        }
        std::vector<double> times;
        for (const auto& v : *it) {
            if (!v.is_number()) {
                error = "SliceTiming is not a list of numbers";
                return std::nullopt;
            }
            // Only the type is checked here. Counts and ranges are checked against the stack in
            // slice_times, and an empty list is accepted.
            times.push_back(v.get<double>());
        }
        s.slice_timing = std::move(times);
    }
    if (auto it = j.find("SliceEncodingDirection"); it != j.end()) {
        if (!it->is_string()) {
            error = "SliceEncodingDirection is not a string";
            return std::nullopt;
        }
        s.slice_encoding_direction = it->get<std::string>();
    }
    return s;
}

Sidecar read_sidecar(FileSystem& fs, const std::string& path) {
    const std::string text = read_json_text(fs, path);
    std::string error;
    auto s = parse_sidecar(text, error);
    if (!s) fmri::fatal("niistack: %s: %s\n", path.c_str(), error.c_str());
    return *s;
}

SliceTimes slice_times(const Sidecar& sidecar, std::int64_t nslc, double tr) {
    SliceTimes st;
    const std::string& dir = sidecar.slice_encoding_direction;
    if (!dir.empty() && dir != "k" && dir != "k-") {
        st.error = "SliceEncodingDirection is " + dir +
                   ": the slices must lie along the third axis (k or k-)";
        return st;
    }
    // With no times given, slices are spaced evenly: nslc = 4 and tr = 2 give 0, 0.5, 1 and 1.5.
    // "k-" does not reverse these.
    if (!sidecar.slice_timing) {
        st.sequential = true;
        for (std::int64_t isl = 0; isl < nslc; ++isl)
            st.times.push_back(static_cast<double>(isl) * tr / static_cast<double>(nslc));
        return st;
    }
    const auto& given = *sidecar.slice_timing;
    if (static_cast<std::int64_t>(given.size()) != nslc) {
        st.error = "SliceTiming has " + std::to_string(given.size()) + " times for " +
                   std::to_string(nslc) + " slices";
        return st;
    }
    for (double t : given) {
        // The check is written negated, so NaN, which fails every comparison, is rejected too.
        if (!(std::isfinite(t) && t >= 0 && t < tr)) {
            st.error = fmri::format("SliceTiming holds %.17g, outside the frame [0, TR)", t);
            return st;
        }
    }
    st.times = given;
    // The times follow the slice-encoding axis; for "k-" they are reversed so that slice 0 comes
    // first.
    if (dir == "k-") std::reverse(st.times.begin(), st.times.end());
    return st;
}

}  // namespace fmri::niistack
