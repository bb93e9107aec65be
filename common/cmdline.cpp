/*
 * Scans POSIX options with getopt and converts number words leniently, in the manner of atoi and
 * atof but with range checks. Refusals go through fail or fatal. wrap_words lays out the synopsis
 * lines.
 */
#include "cmdline.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace fmri::cli {

std::optional<std::vector<Option>> try_scan_options(int argc, char** argv, const char* letters) {
    // '+' keeps glibc from permuting the words (whatever POSIXLY_CORRECT says), so the
    // positional words at the end are never mistaken for options; opterr = 0 silences it.
    std::string optstring = std::string("+") + letters;
    std::vector<Option> found;
    opterr = 0;
    optind = 0;  // glibc: a full re-initialisation, so the scan can run more than once
    int c;
    while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
        // Any error return drops the whole list, so no partial set of options is ever used.
        if (c == '?' || c == ':') return std::nullopt;
        // optarg is null for a flag, which then gets an empty value.
        found.push_back(Option{static_cast<char>(c), optarg ? std::string(optarg) : std::string()});
    }
    return found;
}

void refuse_options() { fail({{Stream::out, turkey_line}}); }

std::vector<Option> scan_options(int argc, char** argv, const char* letters) {
    auto found = try_scan_options(argc, argv, letters);
    if (!found) refuse_options();
    // refuse_options does not return, so *found is engaged here.
    return std::move(*found);
}

static const char* skip_space_and_sign(const char* p, bool& negative) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    return p;
}

std::optional<int> lenient_int(const char* word) {
    bool negative;
    const char* p = skip_space_and_sign(word, negative);
    long long v = 0;
    // "  -12abc" gives -12 and "abc" gives 0; digits stop at the first other character.
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p - '0');
        // The bound INT_MAX + 1 still lets "-2147483648" through, and it stops a long run of
        // digits before v could overflow.
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
        ++p;
    }
    if (negative) v = -v;
    // "+2147483648" ends here, after the sign is applied.
    if (v > INT_MAX || v < INT_MIN) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<float> lenient_real(const char* word) {
    bool negative;
    const char* p = skip_space_and_sign(word, negative);
    // strtod would also take these spellings; none of them is a decimal number.
    if (strncasecmp(p, "inf", 3) == 0 || strncasecmp(p, "nan", 3) == 0 ||
        strncasecmp(p, "0x", 2) == 0)
        return std::nullopt;
    // The prefix starts at the word itself, so strtod reads the white space and the sign too.
    const char* start = word;
    const char* q = p;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*q))) ++q, digits = true;
    if (*q == '.') {
        ++q;
        while (std::isdigit(static_cast<unsigned char>(*q))) ++q, digits = true;
    }
    // "", "-" and "." have no digits and read as 0.
    if (!digits) return 0.0f;
    // An exponent counts only when digits follow: "1.5e" and "2e+" read as 1.5 and 2.
    if (*q == 'e' || *q == 'E') {
        const char* e = q + 1;
        if (*e == '+' || *e == '-') ++e;
        if (std::isdigit(static_cast<unsigned char>(*e))) {
            while (std::isdigit(static_cast<unsigned char>(*e))) ++e;
            q = e;
        }
    }
    // Only the checked prefix reaches strtod, so it cannot take more text than the scan above
    // accepted.
    std::string prefix(start, q);
    double d = std::strtod(prefix.c_str(), nullptr);
    float f = static_cast<float>(d);
    // "1e39" is a finite double but overflows float; "1e400" is already infinite as a double; both
    // are refused.
    if (!std::isfinite(d) || !std::isfinite(f)) return std::nullopt;
    return f;
}

int int_word(const char* word, const char* what) {
    auto v = lenient_int(word);
    if (!v) fatal("%s '%s' is not a number in range\n", what, word);
    return *v;
}

float real_word(const char* word, const char* what) {
    auto v = lenient_real(word);
    if (!v) fatal("%s '%s' is not a number in range\n", what, word);
    return *v;
}

void refuse_times_with_slicetime(const Words& w) {
    if (has_option(w, 'T') && has_option(w, 't'))
        fatal("Options -T and -t cannot be used together: -T gives every slice's time\n");
}

void refuse_with_usage(const std::string& message, std::span<const RunLine> usage) {
    std::vector<RunLine> lines{{Stream::err, message + "\n", true}};
    lines.insert(lines.end(), usage.begin(), usage.end());
    fail(std::move(lines));
}

std::string wrap_words(const std::string& head, const std::vector<std::string>& items, std::size_t width) {
    std::string text = head, line = head;
    const std::string indent(head.size() + 1, ' ');
    bool first = true;  // on a line, one item at least, however long
    for (const auto& item : items) {
        // Width 0 never breaks a line. With head "Usage: x" and width 16, "[-a]" fits (13
        // columns), but "[-b n]" would reach 20, so it starts a new line indented 9 spaces.
        if (width > 0 && !first && line.size() + 1 + item.size() > width) {
            text += "\n" + indent + item;
            line = indent + item;
        } else {
            text += " " + item;
            line += " " + item;
        }
        first = false;
    }
    return text + "\n";
}

std::string revision_line(const char* revision) {
    return std::string("This is source rev ") + revision + "\n\n";
}

}  // namespace fmri::cli
