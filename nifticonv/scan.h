// Scanning of numbers in the exam header text, character for character the way the C
// library's "%d" and "%f" conversions read them (white space, sign, which characters an
// item consumes, when it fails), except that a value the field cannot hold is reported
// instead of being wrapped or stored as an infinity.
#pragma once

#include <string>
#include <vector>

namespace fmri::nifticonv {

enum class ScanStatus {
    ok,
    no_match,  // the conversion fails: the field keeps its value and scanning stops
    unusable,  // the text is a number, but outside the int range or not finite
};

struct IntScan {
    ScanStatus status = ScanStatus::no_match;
    int value = 0;
    const char* end = nullptr;  // first character after the item
    std::string item;           // the item's text, for messages
};

struct RealScan {
    ScanStatus status = ScanStatus::no_match;
    float value = 0;
    const char* end = nullptr;
    std::string item;
};

bool is_c_space(char c);

// "%d" at p: leading white space, an optional sign, then decimal digits.
IntScan scan_int(const char* p);

// "%f" into a float at p: leading white space, then a decimal or hexadecimal number
// (converted straight to single precision, correctly rounded, like the library does), or
// an infinity or NaN spelling, which is unusable like an overflow.
RealScan scan_real(const char* p);

// One destination of a format: exactly one of the two pointers is set.
struct Target {
    int* i = nullptr;
    float* f = nullptr;
};

struct FormatScan {
    int assigned = 0;       // conversions stored, in order, before the scan stopped
    bool unusable = false;  // stopped at an unusable number
    std::string item;       // that number's text
};

// Runs a scanf-style format ("%d", "%f", white space matching any run of white space,
// other characters matching themselves) over text. Like sscanf, each conversion is
// stored as soon as it succeeds and the first failure stops the scan, so the fields
// after it keep their values. An unusable number also stops it, with nothing stored.
FormatScan scan_format(const char* text, const char* format, const std::vector<Target>& targets);

}  // namespace fmri::nifticonv
