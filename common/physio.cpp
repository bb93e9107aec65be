/*
 * Turns a run's slice layout and a physiological recording's text into timing. It gives slice
 * acquisition orders, per-slice frame fractions from a times file, and cardiac triggers taken
 * either from stored trigger values or from a pulse waveform. Text is tokenised by hand in
 * decimal_token, split_slice_times and split_recording, so malformed input yields a message naming
 * the byte instead of a partial parse. read_recording and parse_recording both split through
 * split_or_refuse. recording_from then converts units, detects pulse peaks or cleans stored
 * triggers, reports its lines in a fixed order, and refuses a recording that is too short or has
 * too few ascending triggers. Failures end the run through fatal or fail.
 */
#include "physio.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "files.h"
#include "run.h"

namespace fmri {

// Interleaved example with nslc 5: even slices take positions 0, 1, 2 and odd slices 3, 4, giving
// {0,3,1,4,2}, since (nslc+1)/2 is the count of even slices. An nslc of 0 or less gives an empty
// vector.
std::vector<int> make_slorder(int slicetime, int nslc) {
    std::vector<int> order(nslc > 0 ? static_cast<std::size_t>(nslc) : 0, 0);
    for (int isl = 0; isl < nslc; ++isl) {
        if (slicetime == 1)
            order[isl] = isl;
        else if (slicetime == 2)
            order[isl] = (isl % 2 == 0) ? isl / 2 : (isl - 1) / 2 + (nslc + 1) / 2;
    }
    return order;
}

void check_run_parameters(int nslc, int nframes, float TR, int npix, int max_nslc) {
    if (nslc < 1 || nslc > max_nslc)
        fatal("Number of slices %d is not supported: it must be 1 to %d\n", nslc, max_nslc);
    if (nframes < 1) fatal("Number of frames %d is not supported: it must be 1 or more\n", nframes);
    // isfinite is tested first because a NaN fails every comparison and would otherwise slip past
    // TR < 0.001f.
    if (!std::isfinite(TR) || TR < 0.001f)
        fatal("Time per frame %g s is not supported: it must be at least 0.001 s\n", static_cast<double>(TR));
    if (npix < 1 || npix > 32767)
        fatal("Image size (npix) %d is not supported: it must be 1 to 32767\n", npix);
}

// A whole token of the form [+-](digits[.digits] | .digits)[(e|E)[+-]digits]; strtod alone
// would also take inf, nan and hexadecimal.
static bool decimal_token(const char* p, const char* end) {
    if (p < end && (*p == '+' || *p == '-')) ++p;
    bool digits = false;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
    }
    // A sign or point alone, or an exponent with no mantissa such as "e5", has no digits and is
    // refused.
    if (!digits) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        // An exponent marker must be followed by at least one digit, so "1e" and "1e+" are
        // refused.
        if (p >= end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    // Any character left over, as in "1.5x" or "0x1", fails the whole token.
    return p == end;
}

bool split_slice_times(const std::string& text, std::vector<double>& out, std::string& why) {
    out.clear();
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (true) {
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        // Stops once only white space remains, so empty text gives an empty list and true.
        if (p >= end) return true;
        const char* start = p;
        while (p < end && !std::isspace(static_cast<unsigned char>(*p))) ++p;
        const std::string token(start, p);
        // A NUL inside the token would stop strtod early; the grammar check refuses it.
        const bool decimal = decimal_token(start, p);
        // A token that passes the grammar can still overflow to infinity, as "1e999" does, and
        // isfinite then refuses it.
        const double v = decimal ? std::strtod(token.c_str(), nullptr) : 0.0;
        if (!decimal || !std::isfinite(v)) {
            why.assign(1, '\'');
            // At most 40 characters of the token are quoted, and the byte offset counts from the
            // start of the text.
            why.append(token, 0, 40);
            why += "' at byte " + std::to_string(start - text.c_str()) + " is not a finite decimal number";
            return false;
        }
        out.push_back(v);
    }
}

std::vector<float> slice_fractions(const std::vector<double>& times, double TR, int nslc,
                                   const std::string& timesfile) {
    if (times.size() != static_cast<std::size_t>(nslc))
        fatal("Can't use slice times file %s: it holds %zu time(s), the run has %d slice(s)\n", timesfile.c_str(),
              times.size(), nslc);
    std::vector<float> frac;
    frac.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Written negated so that a NaN time fails too. With TR 2.0, a time of 0.5 s gives the
        // fraction 0.25, while a time of 2.0 s is refused because it would fall in the next frame.
        if (!(times[i] >= 0.0 && times[i] < TR))
            fatal("Can't use slice times file %s: the time of slice %zu, %.10g s, must be at least 0 s and below "
                  "the time per frame, %.10g s\n",
                  timesfile.c_str(), i + 1, times[i], TR);
        frac.push_back(static_cast<float>(times[i] / TR));
    }
    return frac;
}

std::vector<float> read_slice_times(const std::string& timesfile, double TR, int nslc, FileSystem& fs) {
    // A slice time needs a few dozen characters at most; a file far beyond that many for
    // every slice is no slice times file, and is not read into memory to find out.
    constexpr std::size_t bytes_per_time = 64;
    std::string why;
    // The cap is sized for the largest slice count allowed with a times file, not for nslc, so the
    // read is bounded before the count is compared with the run.
    auto text = read_regular_file(fs, timesfile, bytes_per_time * max_slices_with_times, why);
    if (!text) fatal("Can't read slice times file %s: %s\n", timesfile.c_str(), why.c_str());
    std::vector<double> times;
    if (!split_slice_times(*text, times, why)) fatal("Can't use slice times file %s: %s\n", timesfile.c_str(), why.c_str());
    return slice_fractions(times, TR, nslc, timesfile);
}

bool split_recording(const std::string& text, RecordingSections& out, std::string& why) {
    out = RecordingSections{};
    enum { triggers, resp, pulse } section = triggers;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (true) {
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (p >= end) break;
        const char* start = p;
        bool negative = false;
        // The sign is consumed first so that -9999 and -8888 are read as negative values and can
        // be matched as sentinels.
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        if (p >= end || !std::isdigit(static_cast<unsigned char>(*p))) {
            const char* stop = start;
            while (stop < end && !std::isspace(static_cast<unsigned char>(*stop)) && stop - start < 40) ++stop;
            why.assign(1, '\'');
            why.append(start, stop);
            why += "' at byte " + std::to_string(start - text.c_str()) + " is not a decimal integer";
            return false;
        }
        long long v = 0;
        while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p++ - '0');
            // Accumulation stops once v passes INT_MAX + 1, so a long run of digits cannot
            // overflow long long. INT_MAX + 1 itself is allowed so that -2147483648 still fits
            // once negated.
            if (v > static_cast<long long>(INT_MAX) + 1) break;
        }
        if (negative) v = -v;
        if (v > INT_MAX || v < INT_MIN) {
            why = "the integer at byte " + std::to_string(start - text.c_str()) + " is out of range";
            return false;
        }
        int value = static_cast<int>(v);
        switch (section) {
        case triggers:
            // -9999 ends the triggers and -8888 ends the respiration section, and neither is
            // stored. A -8888 among the triggers, or any value after -8888, is stored as data.
            if (value == -9999)
                section = resp;
            else
                out.triggers.push_back(value);
            break;
        case resp:
            if (value == -8888) {
                section = pulse;
                out.has_pulse = true;
            } else {
                out.resp.push_back(value);
            }
            break;
        case pulse: out.pulse.push_back(value); break;
        }
    }
    // Text without -9999 is refused, while a missing -8888 only leaves has_pulse false.
    if (section == triggers) {
        why = "the trigger section has no -9999 sentinel";
        return false;
    }
    return true;
}

// For each sample, z is its deviation from the mean of the last W samples (the current one
// included), divided by their n-1 standard deviation. While the first W samples are gathered, mu
// stays 0 and sigma 1. A sample is a peak when z exceeds 0.8, rises above the previous z, and lies
// more than R samples after the last peak. Because last starts at 0, no peak is found at or before
// sample R. With Tcard 0.01, sample 1234 gives 12.34 s.
std::vector<float> detect_pulse_peaks(const std::vector<int>& pulse, const Profile& p) {
    const int W = p.nppgwin;
    const std::int64_t R = p.nppgrefr;
    std::vector<std::int64_t> yy(static_cast<std::size_t>(W), 0);  // ring buffer of the window
    std::vector<float> trig;
    double psum1 = 0, psum2 = 0;
    std::int64_t last = 0;
    float zp = 0;
    for (std::size_t n = 0; n < pulse.size(); ++n) {
        const auto i = static_cast<std::int64_t>(n);
        const std::int64_t x = pulse[n];
        const std::int64_t x2 = x * x;  // widened: |x| above 46340 would overflow an int square
        float mu = 0, sigma = 1;
        if (i < W) {
            psum1 += static_cast<double>(x);
            psum2 += static_cast<double>(x2);
        } else {
            // Before being overwritten below, this slot still holds sample i - W, the one leaving
            // the window.
            const std::int64_t o = yy[static_cast<std::size_t>(i % W)];
            // Both changes are formed in single precision, then added to the double sums.
            psum1 += static_cast<double>(static_cast<float>(x) - static_cast<float>(o));
            psum2 += static_cast<double>(static_cast<float>(x2) - static_cast<float>(o * o));
            mu = static_cast<float>(psum1 / W);
            sigma = static_cast<float>(std::sqrt((psum2 - psum1 * psum1 / W) / (W - 1)));
        }
        yy[static_cast<std::size_t>(i % W)] = x;
        const float z = (static_cast<float>(x) - mu) / sigma;
        if (z > 0.8f && z > zp && i - last > R) {
            trig.push_back(static_cast<float>(static_cast<double>(i) * p.Tcard));
            last = i;
        }
        zp = z;
    }
    return trig;
}

float mean_trigger_interval(const std::vector<float>& strig) {
    if (strig.size() < 2) return 0.0f;
    // Divides by the count, not by the count less one: triggers at 0, 1, 2, 3 and 4 s give 4/5 =
    // 0.8 s.
    return (strig.back() - strig.front()) / static_cast<float>(strig.size());
}

bool clean_triggers(const std::vector<float>& T, float m, float hrthrsh, std::vector<float>& A,
                    std::string& why) {
    A.clear();
    const std::size_t n = T.size();
    if (n <= 1) return true;
    const float tol = m * hrthrsh;
    std::size_t k = 1;
    while (k < n && !(std::fabs(T[k] - T[k - 1] - m) < tol)) ++k;
    if (k == n) {
        A.assign(T.begin(), T.end() - 1);
        return true;
    }
    A.assign(T.begin(), T.begin() + static_cast<std::ptrdiff_t>(k));
    std::size_t i = k;
    while (i < n) {
        // Each later trigger is measured from the last accepted one. Example with m 1 s and tol
        // 0.35 s, after 10 s: 12.1 s is 1.1 s late, so 11 s is inserted and 12.1 s is tried again
        // and accepted. A trigger more than tol early is dropped.
        const float d = T[i] - A.back() - m;
        if (std::fabs(d) < tol) {
            A.push_back(T[i]);
            ++i;
        } else if (d > tol) {
            // A missed beat: one mean interval after the last accepted trigger.
            const float beat = A.back() + m;
            // In single precision A.back() + m can equal A.back() when m is tiny beside it, and
            // the loop would then insert without end.
            if (!(beat > A.back())) {
                why = "an inserted beat does not move forward (mean trigger interval " +
                      std::to_string(m) + " s)";
                return false;
            }
            A.push_back(beat);
        } else {
            ++i;
        }
    }
    return true;
}

std::string average_hr_line(const std::vector<float>& strig) {
    const float m = mean_trigger_interval(strig);
    if (strig.size() >= 2 && m > 0) {
        const float rate = 60.0f / m;
        // The upper bound, 2^31, keeps the conversion to int in range.
        if (std::isfinite(rate) && rate < 2147483648.0f) {
            char line[64];
            std::snprintf(line, sizeof line, "average HR = %d beats/min\n", static_cast<int>(rate));
            return line;
        }
    }
    return "average HR = unknown\n";
}

// The sections of a recording's text, or the run ends naming the file and the place.
static RecordingSections split_or_refuse(const std::string& text, const std::string& physfile) {
    RecordingSections sec;
    std::string why;
    if (!split_recording(text, sec, why)) fatal("Can't use phys file %s: %s\n", physfile.c_str(), why.c_str());
    return sec;
}

RecordingSections read_recording(const std::string& physfile, FileSystem& fs) {
    // errno is cleared first, so the line built from it after a failed read does not carry a value
    // left by an earlier call.
    errno = 0;
    auto text = read_whole_file(fs, physfile);
    if (!text)
        fail({{Stream::err, system_error_line("U Turkey...", errno)},
              {Stream::out, format("error opening phys file= %s\n", physfile.c_str())}});
    return split_or_refuse(*text, physfile);
}

Recording readphys(const std::string& physfile, float Tscan, const Profile& p, const ToolPhysio& tool,
                   FileSystem& fs) {
    return recording_from(read_recording(physfile, fs), physfile, Tscan, p, tool);
}

Recording parse_recording(const std::string& text, const std::string& physfile, float Tscan,
                          const Profile& p, const ToolPhysio& tool) {
    return recording_from(split_or_refuse(text, physfile), physfile, Tscan, p, tool);
}

Recording recording_from(RecordingSections sec, const std::string& physfile, float Tscan, const Profile& p,
                         const ToolPhysio& tool) {
    return recording_from(std::move(sec), physfile, Tscan, p, tool,
                          [](const std::string& line) { std::fputs(line.c_str(), stdout); });
}

Recording recording_from(RecordingSections sec, const std::string& physfile, float Tscan, const Profile& p,
                         const ToolPhysio& tool, const std::function<void(const std::string&)>& report) {
    std::string why;
    Recording rec;
    rec.strig.reserve(sec.triggers.size());
    // Stored triggers count in units of Tcard: 150 with Tcard 0.01 gives 1.5 s.
    for (int v : sec.triggers) rec.strig.push_back(static_cast<float>(v * p.Tcard));
    rec.resp.reserve(sec.resp.size());
    for (int v : sec.resp) rec.resp.push_back(static_cast<float>(v));

    if (sec.has_pulse) {
        report("Using PPG waveform\n");
        // The pulse section is used whenever -8888 appeared, even if it holds no samples. An empty
        // one finds no triggers, and the count check below then refuses the file.
        rec.trig = detect_pulse_peaks(sec.pulse, p);
        rec.from_pulse = true;
    } else {
        report("Using PPG Trigs\n");
        if (!clean_triggers(rec.strig, mean_trigger_interval(rec.strig), tool.hrthrsh, rec.trig, why))
            fatal("Can't use phys file %s: %s\n", physfile.c_str(), why.c_str());
    }
    // The average HR is always taken from the stored triggers, even when the beats come from the
    // pulse waveform.
    report(average_hr_line(rec.strig));

    // The respiration length minus the scan length, formed in double and rounded once: 3000
    // samples at 0.04 s against a 100 s scan gives time0 = 20 s.
    rec.time0 = static_cast<float>(static_cast<double>(rec.resp.size()) * p.Tresp - static_cast<double>(Tscan));
    if (rec.time0 < 0) fail({{Stream::out, format(tool.eeek_format, static_cast<double>(rec.time0))}});
    report(format("time0 = %.3f\n", static_cast<double>(rec.time0)));

    // Checked after the report lines, so those lines are printed even for a recording that is then
    // refused.
    if (rec.trig.size() < 2)
        fatal("Can't use phys file %s: %zu cardiac trigger(s) found, at least 2 are needed\n",
              physfile.c_str(), rec.trig.size());
    for (std::size_t i = 1; i < rec.trig.size(); ++i)
        if (!(rec.trig[i] > rec.trig[i - 1]))
            fatal("Can't use phys file %s: cardiac triggers are not strictly ascending (%.3f s then %.3f s)\n",
                  physfile.c_str(), static_cast<double>(rec.trig[i - 1]), static_cast<double>(rec.trig[i]));
    return rec;
}

}  // namespace fmri
