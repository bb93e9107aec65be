// Command-line conventions shared by every program: positional words counted from the end,
// POSIX single-letter options that are never reordered, and lenient number conversion.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fmri::cli {

inline constexpr const char* turkey_line = "U turkey!  Poopoo switches or args.  Try again.\n";

struct Option {
    char letter;
    std::string value;  // empty for options that take none
};

// True when fewer than n words follow the program name.
inline bool too_few_words(int argc, int n) { return argc - 1 < n; }

// The k-th word from the end of the command line (k = 1 is the last word).
inline const char* word_from_end(int argc, char** argv, int k) { return argv[argc - k]; }

// Scans the options from argv[1] in the POSIX manner: no reordering of the words, scanning
// stops at the first word that is not an option (or at "--"), and the library's own
// diagnostics are off. An undefined letter or a missing value prints the turkey line on
// standard output and ends the run with status 1. The whole list is scanned before any
// value is converted, so that line wins over every other complaint.
std::vector<Option> scan_options(int argc, char** argv, const char* letters);

// The leading decimal integer of a word (white space and a sign allowed before it), 0 when
// there is none; std::nullopt when the value lies outside the int range.
std::optional<int> lenient_int(const char* word);

// The leading decimal number of a word, read in double precision and stored as float; 0
// when there is none. std::nullopt when the word spells no finite decimal number: "inf",
// "nan", hexadecimal, or a value that overflows single precision.
std::optional<float> lenient_real(const char* word);

// Checked forms: a value that cannot be represented prints
// "<what> '<word>' is not a number in range\n" on standard error and ends the run (status 1).
int int_word(const char* word, const char* what);
float real_word(const char* word, const char* what);

// The last line of every usage text.
void print_revision(const char* revision);

// A usage text on standard error: lines[0] is a format taking the program's name, the
// other lines are printed as they stand, then the revision line.
void print_usage(std::span<const char* const> lines, const char* progname, const char* revision);

}  // namespace fmri::cli
