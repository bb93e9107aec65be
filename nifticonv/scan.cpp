/*
 * Reads %d and %f items from NUL-terminated text the way scanf does, but reports a number the
 * field cannot hold as unusable instead of treating it as no match. scan_int and scan_real each
 * skip white space, decide how many characters the item takes, and return its status, value, end
 * and text. scan_format walks a format string, matches white space and literal characters itself,
 * hands each %d or %f to those two functions, and stores the values into its targets in order.
 */
#include "scan.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace fmri::nifticonv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// word must be lower case; the text's NUL ends a match early because it never equals a letter.
bool starts_nocase(const char* p, const char* word) {
    for (; *word; ++p, ++word)
        if (lower(*p) != *word) return false;
    return true;
}

const char* skip_space(const char* p) {
    while (is_c_space(*p)) ++p;
    return p;
}

}  // namespace

// These are the six characters isspace accepts in the C locale, whatever the current locale is.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

IntScan scan_int(const char* p) {
    IntScan r;
    const char* start = skip_space(p);
    const char* q = start;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    // A sign with no digit after it, as in "-x", is no match.
    if (!is_digit(*q)) return r;
    // Accumulate in 64 bits and stop growing once past the int range, so that any number
    // of digits is read (and consumed) without overflow.
    long long v = 0;
    bool too_big = false;
    for (; is_digit(*q); ++q) {
        if (!too_big) {
            v = v * 10 + (*q - '0');
            // The bound is INT_MAX + 1 so that the magnitude of INT_MIN still fits: "-2147483648"
            // is kept, while "2147483648" and "99999999999" are unusable, with the latter's extra
            // digits still consumed.
            too_big = v > static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) v = -v;
    r.end = q;
    r.item.assign(start, q);
    if (too_big || v > INT_MAX || v < INT_MIN) {
        r.status = ScanStatus::unusable;
        return r;
    }
    r.status = ScanStatus::ok;
    r.value = static_cast<int>(v);
    return r;
}

RealScan scan_real(const char* p) {
    RealScan r;
    const char* start = skip_space(p);
    const char* q = start;
    if (*q == '+' || *q == '-') ++q;

    // The library takes "nan", "inf" and "infinity" in any case; a partial "infin" fails.
    if (lower(*q) == 'n' || lower(*q) == 'i') {
        const char* e = nullptr;
        if (starts_nocase(q, "nan")) {
            e = q + 3;
        } else if (starts_nocase(q, "inf")) {
            e = q + 3;
            if (lower(*e) == 'i') {
                // "infin" fails as no match, while "infx" takes "inf" and leaves "x".
                if (!starts_nocase(e, "inity")) return r;
                e += 5;
            }
        }
        if (!e) return r;
        r.status = ScanStatus::unusable;
        r.end = e;
        r.item.assign(start, e);
        return r;
    }

    // Which characters the item takes: digits (hexadecimal ones after "0x" until the
    // exponent), one point, an exponent letter once a digit was seen, and a sign right after
    // it. The library keeps what it took even when the tail is no number ("1e+" reads 1).
    bool hexa = false, got_digit = false, got_dot = false, got_e = false;
    char exp_char = 'e';
    const char* e = q;
    // A leading 0 counts as a digit unless an x follows it; "0x1p3" switches to hexadecimal, with
    // p as the exponent letter.
    if (*e == '0') {
        ++e;
        if (lower(*e) == 'x') {
            hexa = true;
            exp_char = 'p';
            ++e;
        } else {
            got_digit = true;
        }
    }
    const char* after_prefix = e;
    for (;; ++e) {
        char c = *e;
        if (is_digit(c) || (!got_e && hexa && is_xdigit(c))) {
            got_digit = true;
        } else if (got_e && lower(e[-1]) == exp_char && (c == '+' || c == '-')) {
        } else if (got_digit && !got_e && lower(c) == exp_char) {
            // Setting got_dot as well ends the item at a point after the exponent: "1.5e3.2" takes
            // "1.5e3".
            got_e = got_dot = true;
        } else if (!got_dot && c == '.') {
            got_dot = true;
        } else {
            break;
        }
    }
    // Nothing taken, or "0x" without a hexadecimal digit, is no match.
    if (e == start || (hexa && e == after_prefix)) return r;

    std::string item(start, e);
    char* conv_end = nullptr;
    float v = std::strtof(item.c_str(), &conv_end);
    // A lone sign such as "+" reaches this point and converts nothing.
    if (conv_end == item.c_str()) return r;
    r.end = e;
    r.item = std::move(item);
    // An overflow such as "1e39" becomes an infinity in strtof and is reported instead of stored.
    if (!std::isfinite(v)) {
        r.status = ScanStatus::unusable;
        return r;
    }
    r.status = ScanStatus::ok;
    r.value = v;
    return r;
}

FormatScan scan_format(const char* text, const char* format, const std::vector<Target>& targets) {
    FormatScan result;
    const char* p = text;
    std::size_t next = 0;
    for (const char* f = format; *f; ++f) {
        if (is_c_space(*f)) {
            p = skip_space(p);
        } else if (f[0] == '%' && (f[1] == 'd' || f[1] == 'f')) {
            // at() throws when the format holds more conversions than there are targets.
            const Target& t = targets.at(next++);
            ScanStatus status;
            // f moves onto the conversion letter, so the loop's own increment steps past it.
            if (*++f == 'd') {
                IntScan s = scan_int(p);
                status = s.status;
                if (status == ScanStatus::ok) *t.i = s.value, p = s.end;
                if (status == ScanStatus::unusable) result.item = s.item;
            } else {
                RealScan s = scan_real(p);
                status = s.status;
                if (status == ScanStatus::ok) *t.f = s.value, p = s.end;
                if (status == ScanStatus::unusable) result.item = s.item;
            }
            if (status == ScanStatus::no_match) return result;
            if (status == ScanStatus::unusable) {
                result.unusable = true;
                return result;
            }
            ++result.assigned;
        } else {
            // A literal that differs, including the text's NUL, stops the scan with the count so
            // far.
            if (*p != *f) return result;
            ++p;
        }
    }
    return result;
}

}  // namespace fmri::nifticonv
