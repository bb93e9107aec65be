// Command lines: each program describes its own once (positional words, options, usage
// text) in a CommandLine table, and the option letters, their handling and the usage all
// come from it. Conventions shared by the seven legacy programs: positional words counted
// from the end, POSIX single-letter options that are never reordered, and lenient number
// conversion. The two converters read the same tables in the long-option style (below):
// subcommands, "--name value", "--help" and "--version". Parsing prints nothing and opens
// no file: every refusal is a RunExit.
#pragma once

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "run.h"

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

// The name the usage text shows: the program as typed, or its own name when the command
// line has none at all. Linux hands a program started with no words an empty word instead.
inline const char* shown_name(int argc, char** argv, const char* own_name) {
    return argc > 0 && argv[0] && argv[0][0] ? argv[0] : own_name;
}

// Scans the options from argv[1] in the POSIX manner: no reordering of the words, scanning
// stops at the first word that is not an option (or at "--"), and the library's own
// diagnostics are off. std::nullopt for an undefined letter or a missing value: the whole
// list is scanned before any value is converted, so that refusal wins over every other
// complaint.
std::optional<std::vector<Option>> try_scan_options(int argc, char** argv, const char* letters);

// The refusal of a bad option: the turkey line on standard output, status 1.
[[noreturn]] void refuse_options();

// try_scan_options, refusing a bad option at once.
std::vector<Option> scan_options(int argc, char** argv, const char* letters);

// The leading decimal integer of a word (white space and a sign allowed before it), 0 when
// there is none; std::nullopt when the value lies outside the int range.
std::optional<int> lenient_int(const char* word);

// The leading decimal number of a word, read in double precision and stored as float; 0
// when there is none. std::nullopt when the word spells no finite decimal number: "inf",
// "nan", hexadecimal, or a value that overflows single precision.
std::optional<float> lenient_real(const char* word);

// Checked forms: a value that cannot be represented ends the run with
// "<what> '<word>' is not a number in range\n" on standard error (status 1).
int int_word(const char* word, const char* what);
float real_word(const char* word, const char* what);

// The last line of every usage text.
std::string revision_line(const char* revision);

// ---- The table of a program's command line ----

// A word's own conversion into P, for values with rules of their own (a choice among
// names, a checked range); it ends the run when the word is refused.
template <class P>
using Setter = void (*)(P&, const char* word);

// Where a word goes in the parameters P, and how it is converted: a flag sets its bool to
// the row's `set_to`; numbers are converted leniently, their name labelling a refusal.
template <class P>
using Field = std::variant<bool P::*, int P::*, float P::*, std::string P::*, std::optional<std::string> P::*,
                           Setter<P>>;

template <class P>
struct OptionRow {
    char letter;
    const char* value;  // its name in the usage and in messages; nullptr for a flag
    Field<P> field;
    const char* help = nullptr;  // its lines of the usage text, in the table's order
    bool set_to = true;          // what a flag sets
    bool hidden = false;         // accepted but not shown in the usage
    // Long-option style only: also spelled "--long_name" (only so when `letter` is 0), and
    // shown without brackets in the synopsis (an option the program cannot do without).
    const char* long_name = nullptr;
    bool bare = false;
};

template <class P>
struct Positional {
    const char* name;  // in the usage and in messages
    Field<P> field;
};

// When option values are converted. each_occurrence: every value as it comes, in the order
// of the command line. last_only: only the last value of each option, after the scan, in
// the table's order (flags still apply in the order of the command line).
enum class Conversion { each_occurrence, last_only };

// Long-option style: where options may stand.
enum class Placement {
    first,     // before the positional words: the first word that is not an option ends them
    anywhere,  // anywhere before "--"
};

template <class P>
struct CommandLine {
    const char* own_name;  // shown in the usage when the command line has no words at all
    const char* revision;
    std::span<const Positional<P>> positional;  // in command-line order, the last words
    std::span<const OptionRow<P>> options;
    Conversion conversion = Conversion::each_occurrence;
    const char* title = "";  // printed before "Usage: "
    std::span<const char* const> lines_before{};  // usage lines before the options' own
    std::span<const char* const> lines_after{};
    // Long-option style only.
    const char* command = nullptr;  // the subcommand (argv[1]) this table reads the words after
    Placement placement = Placement::first;
    char help_letter = 0;  // a letter that asks for the usage text as "--help" does ('h')
};

// The getopt letters of a table.
template <class P>
std::string option_letters(const CommandLine<P>& cl) {
    std::string s;
    for (const auto& o : cl.options) {
        s += o.letter;
        if (o.value) s += ':';
    }
    return s;
}

// The usage text, a line at a time, on standard error.
template <class P>
std::vector<RunLine> usage_lines(const CommandLine<P>& cl, const char* progname) {
    std::string first = std::string(cl.title) + "Usage: " + progname;
    for (const auto& o : cl.options) {
        if (o.hidden) continue;
        first += std::string(" [-") + o.letter;
        if (o.value) first += std::string(" ") + o.value;
        first += ']';
    }
    for (const auto& w : cl.positional) first += std::string(" ") + w.name;
    std::vector<RunLine> lines{{Stream::err, first + "\n"}};
    for (const char* l : cl.lines_before) lines.push_back({Stream::err, l});
    for (const auto& o : cl.options)
        if (o.help) lines.push_back({Stream::err, o.help});
    for (const char* l : cl.lines_after) lines.push_back({Stream::err, l});
    lines.push_back({Stream::err, revision_line(cl.revision)});
    return lines;
}

// Stores a word in its field; numbers are converted here.
template <class P>
void store(P& p, const Field<P>& field, const char* word, const char* name, bool set_to = true) {
    if (auto f = std::get_if<bool P::*>(&field)) p.**f = set_to;
    else if (auto f = std::get_if<int P::*>(&field)) p.**f = int_word(word, name);
    else if (auto f = std::get_if<float P::*>(&field)) p.**f = real_word(word, name);
    else if (auto f = std::get_if<std::string P::*>(&field)) p.**f = word;
    else if (auto f = std::get_if<std::optional<std::string> P::*>(&field)) p.**f = word;
    else if (auto f = std::get_if<Setter<P>>(&field)) (*f)(p, word);
}

// The words of a command line, split by a table.
struct Words {
    int argc = 0;
    char** argv = nullptr;
    std::optional<std::vector<Option>> options;  // std::nullopt: a bad option, not yet refused
};

// Too few words end the run with the usage text; so does a bad option, unless the program
// reports it later itself (take_options then does).
enum class BadOption { refuse_now, refuse_later };

template <class P>
Words split(int argc, char** argv, const CommandLine<P>& cl, BadOption bad = BadOption::refuse_now) {
    const int n = static_cast<int>(cl.positional.size());
    if (too_few_words(argc, n)) fail(usage_lines(cl, shown_name(argc, argv, cl.own_name)));
    Words w{argc, argv, try_scan_options(argc, argv, option_letters(cl).c_str())};
    if (!w.options && bad == BadOption::refuse_now) refuse_options();
    return w;
}

// The positional words, converted first to last.
template <class P>
void take_positional(P& p, const Words& w, const CommandLine<P>& cl) {
    const int n = static_cast<int>(cl.positional.size());
    for (int i = 0; i < n; ++i) {
        const auto& pos = cl.positional[static_cast<std::size_t>(i)];
        store(p, pos.field, word_from_end(w.argc, w.argv, n - i), pos.name);
    }
}

// The options, as the table's conversion rule says; a bad option ends the run here.
template <class P>
void take_options(P& p, const Words& w, const CommandLine<P>& cl) {
    if (!w.options) refuse_options();
    auto row_of = [&](char letter) -> const OptionRow<P>* {
        for (const auto& o : cl.options)
            if (o.letter == letter) return &o;
        return nullptr;
    };
    for (const auto& opt : *w.options) {
        const OptionRow<P>* row = row_of(opt.letter);
        if (!row || (row->value && cl.conversion == Conversion::last_only)) continue;
        store(p, row->field, opt.value.c_str(), row->value, row->set_to);
    }
    if (cl.conversion != Conversion::last_only) return;
    for (const auto& row : cl.options) {
        if (!row.value) continue;
        const Option* last = nullptr;
        for (const auto& opt : *w.options)
            if (opt.letter == row.letter) last = &opt;
        if (last) store(p, row.field, last->value.c_str(), row.value, row.set_to);
    }
}

// True when the command line holds option `letter`.
inline bool has_option(const Words& w, char letter) {
    if (!w.options) return false;
    for (const auto& o : *w.options)
        if (o.letter == letter) return true;
    return false;
}

// The word of the positional stored in `field`, as typed; nullptr when no positional is.
template <class P, class T>
const char* positional_word(const Words& w, const CommandLine<P>& cl, T P::*field) {
    const auto n = cl.positional.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto* f = std::get_if<T P::*>(&cl.positional[i].field);
        if (f && *f == field) return word_from_end(w.argc, w.argv, static_cast<int>(n - i));
    }
    return nullptr;
}

// ---- Long options and subcommands (the converters' style) ----
//
// After the program's name, and its subcommand when the table names one: options spelled
// "-x value", "-xvalue", "--name value", "--name=value", or a flag "-x" / "--name", placed as
// the table says; "--" ends them. Every value is converted in the order of the command line,
// each option's last value winning. "--help" (or the table's help letter) and "--version"
// anywhere before "--", after positional words too, win over everything else on the command
// line, refusals included: whoever adds --help to a command line they got wrong wants the
// usage, whatever the placement of options. The
// positional words are all the others, as typed; how many there must be is the program's to
// say, since the programs answer a wrong count differently.

struct LongWords {
    enum Ask { run, help, version } ask = run;
    std::vector<std::string> positional;
};

// Ends the run with "<program>: <message>" on standard error (the program's name added by
// guarded_main), then the usage lines, if any.
[[noreturn]] void refuse_with_usage(const std::string& message, std::span<const RunLine> usage = {});

// True when argv[1] is the table's subcommand.
template <class P>
bool is_command(int argc, char** argv, const CommandLine<P>& cl) {
    return cl.command && argc > 1 && std::string_view(argv[1]) == cl.command;
}

// Scans the words after the program's name (and subcommand) by the table and stores the
// options' values in p. An undefined option, a value missing after the last word, or a
// value given to a flag is refused ("unknown option -x", "option --name needs a value",
// "option --name takes no value"), followed by `usage`.
template <class P>
LongWords parse_long(P& p, int argc, char** argv, const CommandLine<P>& cl, std::span<const RunLine> usage = {}) {
    LongWords w;
    std::vector<std::pair<const OptionRow<P>*, std::string>> found;
    std::string refusal;
    auto refuse_once = [&](std::string why) {
        if (refusal.empty()) refusal = std::move(why);
    };
    bool options_done = false, after_dashes = false;
    for (int i = cl.command ? 2 : 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool asks_help = a == "--help" || (cl.help_letter && a.size() == 2 && a[0] == '-' && a[1] == cl.help_letter);
        if (!after_dashes && (asks_help || a == "--version")) {
            if (w.ask == LongWords::run) w.ask = asks_help ? LongWords::help : LongWords::version;
            continue;
        }
        // Once the options are done "--" is a word like any other, but still no request.
        if (a == "--") after_dashes = true;
        if (options_done || a.size() < 2 || a[0] != '-') {
            w.positional.emplace_back(a);
            if (cl.placement == Placement::first) options_done = true;
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const bool is_long = a[1] == '-';
        const std::size_t eq = is_long ? a.find('=') : std::string_view::npos;
        const std::string_view name = is_long ? a.substr(2, eq == std::string_view::npos ? eq : eq - 2) : a.substr(1, 1);
        const std::string spelled = (is_long ? "--" : "-") + std::string(name);
        const OptionRow<P>* row = nullptr;
        for (const auto& o : cl.options)
            if (is_long ? o.long_name && name == o.long_name : o.letter != 0 && name[0] == o.letter) row = &o;
        if (!row) {
            // "--help=x" and "-hx" are the table's own words given a value, not unknown ones.
            const bool own = is_long ? name == "help" || name == "version"
                                     : cl.help_letter && name[0] == cl.help_letter;
            refuse_once(own ? "option " + spelled + " takes no value" : "unknown option " + spelled);
            continue;
        }
        std::optional<std::string> value;
        if (eq != std::string_view::npos)
            value = std::string(a.substr(eq + 1));
        else if (!is_long && a.size() > 2)
            value = std::string(a.substr(2));
        if (!row->value) {
            if (value)
                refuse_once("option " + spelled + " takes no value");
            else
                found.emplace_back(row, std::string());
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) {
                refuse_once("option " + spelled + " needs a value");
                continue;
            }
            value = argv[++i];
        }
        found.emplace_back(row, std::move(*value));
    }
    if (w.ask != LongWords::run) return w;
    if (!refusal.empty()) refuse_with_usage(refusal, usage);
    for (const auto& [row, value] : found) store(p, row->field, value.c_str(), row->value, row->set_to);
    return w;
}

// Stores the positional words, first to last; the caller has checked their count.
template <class P>
void take_words(P& p, const LongWords& w, const CommandLine<P>& cl) {
    for (std::size_t i = 0; i < cl.positional.size() && i < w.positional.size(); ++i)
        store(p, cl.positional[i].field, w.positional[i].c_str(), cl.positional[i].name);
}

// `head` and the items after it, one space apart, in lines of at most `width` columns (0:
// one line), each further line indented by head's width and a space; a line ends.
std::string wrap_words(const std::string& head, const std::vector<std::string>& items, std::size_t width);

// The synopsis of a table: `lead`, the program's name, its subcommand, the options (by
// letter where they have one; in brackets unless bare) and the positional words, wrapped to
// lines of at most `width` columns (0: one line) under the first word after the name(s).
template <class P>
std::string synopsis(const CommandLine<P>& cl, const char* progname, const char* lead, std::size_t width = 0) {
    std::string head = std::string(lead) + progname;
    if (cl.command) head += std::string(" ") + cl.command;
    std::vector<std::string> items;
    for (const auto& o : cl.options) {
        if (o.hidden) continue;
        std::string item = o.letter ? std::string("-") + o.letter : std::string("--") + o.long_name;
        if (o.value) item += std::string(" ") + o.value;
        items.push_back(o.bare ? item : "[" + item + "]");
    }
    for (const auto& pos : cl.positional) items.emplace_back(pos.name);
    return wrap_words(head, items, width);
}

// The option help of a table: its lines before, each option's help and its lines after.
template <class P>
std::string option_help(const CommandLine<P>& cl) {
    std::string text;
    for (const char* l : cl.lines_before) text += l;
    for (const auto& o : cl.options)
        if (o.help) text += o.help;
    for (const char* l : cl.lines_after) text += l;
    return text;
}

// ---- Options the two correction tools share ----

template <class P>
OptionRow<P> big_endian_option() {
    return {'B', nullptr, &P::bigin, "  -B for Big Endian input format (applies only for little Endian platform)\n"};
}
template <class P>
OptionRow<P> npix_option(const char* help) {
    return {'N', "npix", &P::npix, help};
}
template <class P>
OptionRow<P> slicetime_option() {
    return {'t', "slicetime", &P::slicetime,
            "  -t slicetime correction: 0 = none, 1 = sequential (default), 2 = intlvd\n"};
}
template <class P>
OptionRow<P> times_option() {
    return {'T', "timesfile", &P::timesfile,
            "  -T timesfile: slice times (s from frame start), one per slice; replaces -t\n"};
}

// A times file gives every slice's time, so an order from -t beside it would be ignored.
void refuse_times_with_slicetime(const Words& w);

// What both correction tools take for -T once the options are in: -t beside it is refused,
// and the TR word is kept in double precision, since each slice's fraction of the frame is
// its time divided by that word, rounded once.
template <class P>
void take_slice_times(P& p, const Words& w, const CommandLine<P>& cl) {
    refuse_times_with_slicetime(w);
    p.TR_decimal = std::strtod(positional_word(w, cl, &P::TR), nullptr);
}

}  // namespace fmri::cli
