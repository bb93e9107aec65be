/*
 * Reads the exam header text into an ExamHeader by searching for each key in a fixed order and
 * scanning the numbers after it with scan_format. A missing key stops the reading with its
 * EfileCode. A key whose value does not scan leaves its field as it was, and reading goes on.
 * readihdr loads the whole file first and hands its text to parse_efile.
 */
#include "efile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "messages.h"
#include "run.h"
#include "scan.h"

namespace fmri::nifticonv {

namespace {

// The text is searched as a C string: a NUL byte ends the Efile's text, and nothing after it
// is ever seen.
const char* find_key(const std::string& text, const std::string& key) {
    // strstr returns the first occurrence, so a key that appears twice is read from its first
    // place; the result is null when the key is absent.
    return std::strstr(text.c_str(), key.c_str());
}

// Scans `format` from `at`; an unusable number ends the run.
void scan_or_refuse(const char* at, const char* format, const std::vector<Target>& targets,
                    const std::string& path, const char* key) {
    FormatScan s = scan_format(at, format, targets);
    // Only an unusable number ends the run; text that does not match at all is passed over and
    // leaves the field untouched.
    if (s.unusable) fmri::fatal(msg::efile_bad_number, path.c_str(), s.item.c_str(), key);
}

// The three coordinates of each point, in order, as scan targets.
std::vector<Target> coordinates(std::initializer_list<Point*> points) {
    std::vector<Target> t;
    for (Point* p : points)
        for (float& v : *p) t.push_back({nullptr, &v});
    return t;
}

}  // namespace

int parse_efile(const std::string& text, ExamHeader& h, const std::string& path) {
    const char* at;

    if (!(at = find_key(text, "runnum ="))) return no_runnum;
    int runnum = 0;
    scan_or_refuse(at, "runnum =%d", {{&runnum}}, path, "runnum =");
    char name[32];
    // The image file name comes from the run number, zero-padded to five digits: runnum 1234 gives
    // P01234.7.mag, and a run number that failed to scan gives P00000.7.mag; the longest int still
    // fits the buffer.
    std::snprintf(name, sizeof name, "P%05d.7.mag", runnum);
    h.imgfile = name;

    if (!(at = find_key(text, "slquant ="))) return no_slquant;
    scan_or_refuse(at, "slquant =%d", {{&h.nslc}}, path, "slquant =");

    if (!(at = find_key(text, "num time frames ="))) return no_time_frames;
    scan_or_refuse(at, "num time frames =%d", {{&h.nframes}}, path, "num time frames =");

    float thick = 0, gap = 0;
    if (!(at = find_key(text, "slice thick ="))) return no_slice_thick;
    scan_or_refuse(at, "slice thick =%f", {{nullptr, &thick}}, path, "slice thick =");
    if (!(at = find_key(text, "skip ="))) return no_skip;
    scan_or_refuse(at, "skip =%f", {{nullptr, &gap}}, path, "skip =");
    // The slice spacing is thickness plus gap: 5 and 1 give 6 mm, and a value that did not scan
    // counts as 0.
    h.slspace = thick + gap;

    if (!(at = find_key(text, "imgsize ="))) return no_imgsize;
    scan_or_refuse(at, "imgsize =%d", {{&h.npix}}, path, "imgsize =");

    if (!(at = find_key(text, "time/frame ="))) return no_time_frame;
    scan_or_refuse(at, "time/frame =%f", {{nullptr, &h.tr}}, path, "time/frame =");

    if (!(at = find_key(text, "pixel size ="))) return no_pixel_size;
    scan_or_refuse(at, "pixel size =%f", {{nullptr, &h.pixsize}}, path, "pixel size =");

    if (!(at = find_key(text, "ob_plane ="))) return no_ob_plane;
    scan_or_refuse(at, "ob_plane =%d", {{&h.ob_plane}}, path, "ob_plane =");

    if (!(at = find_key(text, "start_loc="))) return no_start_loc;
    scan_or_refuse(at, "start_loc= %f %f %f", coordinates({&h.start_loc}), path, "start_loc=");

    // The slice line must end right after its number: "slice =1\n" is not found in
    // "slice =10\n", and the corner points must follow on the very next line.
    const std::string first_slice = "slice =1\n";
    if (!(at = find_key(text, first_slice))) return no_first_slice;
    scan_or_refuse(at + first_slice.size(),
                   "gw_point1= %f %f %f\ngw_point2= %f %f %f\ngw_point3= %f %f %f\n",
                   coordinates({&h.gw_point1, &h.gw_point2, &h.gw_point3}), path, "slice =1");

    // A single-slice run reads no last slice and leaves gw_point1_last as it was; any other count,
    // including 0 or a negative one, needs a line naming that slice, such as "slice =24\n".
    if (h.nslc != 1) {
        const std::string last_slice = "slice =" + std::to_string(h.nslc) + "\n";
        if (!(at = find_key(text, last_slice))) return no_last_slice;
        const std::string key = "slice =" + std::to_string(h.nslc);
        scan_or_refuse(at + last_slice.size(), "gw_point1= %f %f %f",
                       coordinates({&h.gw_point1_last}), path, key.c_str());
    }
    return efile_ok;
}

int readihdr(const std::string& path, ExamHeader& ehdr, fmri::FileSystem& fs) {
    // errno is cleared first and copied before anything else runs, so the printed error text is
    // the read's own.
    errno = 0;
    auto text = fmri::read_whole_file(fs, path);
    if (!text) {
        const int err = errno;
        fmri::fail({{fmri::Stream::err, fmri::format(msg::cant_open_efile, path.c_str())},
                    {fmri::Stream::err, fmri::format("%s\n", std::strerror(err))}});
    }
    return parse_efile(*text, ehdr, path);
}

}  // namespace fmri::nifticonv
