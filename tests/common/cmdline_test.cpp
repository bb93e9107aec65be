/*
 * Tests the shared command-line layer in four groups: short options read by scan_options, the
 * lenient number conversions, table-driven command lines (split, take_positional, take_options),
 * and long options with subcommands (parse_long, take_words). Every refusal ends the run by
 * throwing fmri::RunExit, which carries an exit status and the lines to print. The helpers here
 * catch that exception and turn it into a status or a string, so one table row can state a whole
 * outcome. The last group checks that guarded_main turns every way a body can end into an exit
 * status.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmdline.h"
#include "run.h"

using namespace fmri::cli;

namespace {

// A writable argv built from strings, shaped as main receives it: ptrs points into each string of
// words and ends with a null pointer, which argc does not count. words must not be resized or
// reassigned after construction, or ptrs would dangle.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// Renders the options in the order scanned, as "letter=value;", so repeats and order show in one
// string. A flag has an empty value, which gives "b=;".
std::string letters_of(const std::vector<Option>& opts) {
    std::string s;
    for (const auto& o : opts) s += std::string(1, o.letter) + "=" + o.value + ";";
    return s;
}

// Runs f, which must end the run; prints its lines as main would and returns its status.
template <class F>
int ends_with_status(F f) {
    try {
        f();
    } catch (const fmri::RunExit& e) {
        return fmri::report_exit(e);
    }
    ADD_FAILURE() << "the run was not ended";
    return -1;
}

}  // namespace

// In the option string "bBN:et:", a letter followed by a colon takes a value, either joined
// ("-N32") or as the next word, even one that starts with a dash ("-t -5"). The scan stops at the
// first word that is not an option or after "--", and the word vector must come back unpermuted.
TEST(ScanOptions, TakesLeadingOptionsOnlyAndNeverReorders) {
    struct Case { std::vector<std::string> words; std::string want; } cases[] = {
        {{"prog", "-b", "-N", "32", "in", "out"}, "b=;N=32;"},
        {{"prog", "-N32", "-bB", "in", "-e"}, "N=32;b=;B=;"},  // -e after a word is positional
        {{"prog", "in", "-b"}, ""},
        {{"prog", "-b", "--", "-B", "x"}, "b=;"},
        {{"prog", "-N", "8", "-N", "16", "x"}, "N=8;N=16;"},  // the caller keeps the last
        {{"prog", "-t", "-5", "x"}, "t=-5;"},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        EXPECT_EQ(letters_of(scan_options(a.argc(), a.argv(), "bBN:et:")), c.want) << c.words[1];
        EXPECT_EQ(a.words, c.words) << "the words must not be permuted";
    }
}

// An unknown letter, or a value-taking letter at the end of argv, prints the fixed turkey line on
// stdout only, with status 1. Nothing reaches stderr because the underlying library's own messages
// are turned off.
TEST(ScanOptions, UnknownLetterOrMissingValuePrintsTurkeyAndEndsWithStatus1) {
    for (std::vector<std::string> words : {std::vector<std::string>{"prog", "-x", "in"},
                                           std::vector<std::string>{"prog", "-b", "-N"}}) {
        Argv a(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            scan_options(a.argc(), a.argv(), "bN:");
            ADD_FAILURE() << "no exit for " << words[1];
        } catch (const fmri::RunExit& e) {
            EXPECT_EQ(fmri::report_exit(e), 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "U turkey!  Poopoo switches or args.  Try again.\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the library's own diagnostics are off";
    }
}

// Like a base-10 strtol: leading spaces and a sign are skipped, the digits are read up to the
// first other character, and a word with no digits gives 0. "0x1F" therefore reads just the "0".
// Any value outside int gives nullopt: 4294967320 is refused rather than wrapped to 24.
TEST(LenientNumbers, IntegersTakeTheLeadingDecimalPrefix) {
    struct Case { const char* word; std::optional<int> want; } cases[] = {
        {"12", 12},           {"  -7x", -7},           {"+5", 5},
        {"abc", 0},           {"", 0},                 {"3.9", 3},
        {"0x1F", 0},          {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"4294967320", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_int(c.word), c.want) << "'" << c.word << "'";
}

// A decimal prefix is stored as float, and an exponent marker with no digits ("1e", "1e+") is left
// unread. nan, the infinities and hex forms are refused, and so is anything that overflows float,
// such as 1e39.
TEST(LenientNumbers, RealsAreFiniteDecimalNumbersStoredAsFloat) {
    struct Case { const char* word; std::optional<float> want; } cases[] = {
        {"2.5", 2.5f},   {"2", 2.0f},     {".5", 0.5f},     {" 2.5s", 2.5f}, {"-1.25", -1.25f},
        {"1e3", 1000.f}, {"1e", 1.0f},    {"1e+", 1.0f},    {"abc", 0.0f},   {"", 0.0f},
        {"0.1", 0.1f},   {"1999.9", 1999.9f},
        {"nan", std::nullopt}, {"-inf", std::nullopt}, {"Infinity", std::nullopt},
        {"0x10", std::nullopt}, {"1e39", std::nullopt}, {"-1e400", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient_real(c.word), c.want) << "'" << c.word << "'";
}

// The checked forms turn a nullopt into a refusal with status 1 whose message names the field and
// quotes the word. A word with no digits is not refused; it simply reads as 0.
TEST(LenientNumbers, CheckedFormsRefuseWithAMessage) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ends_with_status([] { int_word("5000000000", "nframes"); }), 1);
    EXPECT_EQ(ends_with_status([] { real_word("nan", "time/frm(s)"); }), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nframes '5000000000'"), std::string::npos) << err;
    EXPECT_NE(err.find("time/frm(s) 'nan'"), std::string::npos) << err;
    EXPECT_EQ(int_word("abc", "nslc"), 0);
}

// ---- Command lines described by a table ----

namespace {

// One field of each kind the table can fill. k starts at 7 so a row can show that an untouched
// default survives.
struct Toy {
    std::string in;
    int n = 0;
    float r = 0;
    bool flag = false;
    bool big = false;
    int k = 7;
    std::string text;
    std::optional<std::string> later;
};

// Positional words are taken in this order. r is also the field of option -r, so the two can
// clash.
const Positional<Toy> toy_positional[] = {{"infile", &Toy::in}, {"n", &Toy::n}, {"r", &Toy::r}};
// Each row holds a letter, a value name (nullptr makes it a flag), a field and optional help. The
// hidden 'l' row clears big: it still appears in option_letters but is left out of the usage text.
const OptionRow<Toy> toy_options[] = {
    {'k', "kval", &Toy::k, "  kval help\n"},
    {'B', nullptr, &Toy::big, "  -B help\n  on two lines\n"},
    {'f', nullptr, &Toy::flag},
    {'r', "rate", &Toy::r, "  rate help\n"},
    {'x', "text", &Toy::text},
    {'L', "later", &Toy::later},
    {.letter = 'l', .value = nullptr, .field = &Toy::big, .set_to = false, .hidden = true},
};
const char* const toy_before[] = {"  before\n"};
const char* const toy_after[] = {"  after\n"};

// The same table is built with either conversion, so each row can be checked both ways.
CommandLine<Toy> toy(Conversion conversion) {
    return {.own_name = "toy",
            .revision = "9: 1/1/01",
            .positional = toy_positional,
            .options = toy_options,
            .conversion = conversion,
            .title = "A toy\n",
            .lines_before = toy_before,
            .lines_after = toy_after};
}

// Joins, in their original order, the texts of only those lines bound for one stream.
std::string texts(const std::vector<fmri::RunLine>& lines, fmri::Stream stream) {
    std::string s;
    for (const auto& l : lines)
        if (l.stream == stream) s += l.text;
    return s;
}

// The parameters a command line gives, or how the run ended.
std::string outcome(const CommandLine<Toy>& cl, std::vector<std::string> words) {
    // The order split, then take_positional, then take_options is the order being tested.
    // Positional words are converted before any option value, and a bad option is refused inside
    // split before either.
    Argv a(std::move(words));
    try {
        const Words w = split(a.argc(), a.argv(), cl);
        Toy t;
        take_positional(t, w, cl);
        take_options(t, w, cl);
        std::ostringstream os;
        os << "in=" << t.in << " n=" << t.n << " r=" << t.r << " flag=" << t.flag << " big=" << t.big
           << " k=" << t.k << " text=" << t.text << " later=" << t.later.value_or("-");
        return os.str();
    } catch (const fmri::RunExit& e) {
        return "status " + std::to_string(e.status) + " out[" + texts(e.lines, fmri::Stream::out) + "] err[" +
               texts(e.lines, fmri::Stream::err) + "]";
    }
}

}  // namespace

// With too few words, the usage goes to stderr with status 1, before any option is examined. It
// shows argv[0], or own_name when argv[0] is empty or missing. After that come the option synopsis
// in table order, the positional names, lines_before, each help text, lines_after and the revision
// line.
TEST(CommandLineTable, UsageTextComesFromTheTableInItsOrder) {
    const std::string rest =
        " [-k kval] [-B] [-f] [-r rate] [-x text] [-L later] infile n r\n"
        "  before\n  kval help\n  -B help\n  on two lines\n  rate help\n  after\n"
        "This is source rev 9: 1/1/01\n\n";
    const auto cl = toy(Conversion::each_occurrence);
    EXPECT_EQ(option_letters(cl), "k:Bfr:x:L:l");
    struct Case { std::vector<std::string> words; std::string shown; } cases[] = {
        {{"./bin/toy", "a", "b"}, "./bin/toy"},
        {{"", "a", "b"}, "toy"},  // what Linux passes for a command line without words
        {{}, "toy"},
        {{"toy", "-x"}, "toy"},   // too few words come before the options are looked at
    };
    // A blank line after the revision line ends every expected usage text.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(cl, c.words), "status 1 out[] err[A toy\nUsage: " + c.shown + rest + "]")
            << testing::PrintToString(c.words);
    }
}

// each_occurrence converts every value given, including ones overridden later, so the first bad
// value on the line is refused. last_only converts only the final value of each option, so a bad
// earlier -k is ignored and a bad -k can still win over a -r earlier on the line.
TEST(CommandLineTable, ValuesConvertEachOccurrenceOrOnlyTheLastOne) {
    const auto each = toy(Conversion::each_occurrence), last = toy(Conversion::last_only);
    const std::string turkey = std::string("status 1 out[") + turkey_line + "] err[]";
    auto refused = [](const std::string& what) { return "status 1 out[] err[" + what + " is not a number in range\n]"; };
    struct Case {
        std::vector<std::string> words;
        std::string each, last;
    } cases[] = {
        {{"t", "in", "12abc", "2.5s"}, "in=in n=12 r=2.5 flag=0 big=0 k=7 text= later=-",
         "in=in n=12 r=2.5 flag=0 big=0 k=7 text= later=-"},
        // An overridden value is still converted when each occurrence is.
        {{"t", "-k", "99999999999", "-k3", "in", "1", "1"}, refused("kval '99999999999'"),
         "in=in n=1 r=1 flag=0 big=0 k=3 text= later=-"},
        // The first bad value of the command line, or of the table.
        {{"t", "-r", "nan", "-k", "99999999999", "in", "1", "1"}, refused("rate 'nan'"), refused("kval '99999999999'")},
        // An option value overrides a positional word it shares a field with.
        {{"t", "-r", "4", "in", "1", "2"}, "in=in n=1 r=4 flag=0 big=0 k=7 text= later=-",
         "in=in n=1 r=4 flag=0 big=0 k=7 text= later=-"},
        // Flags apply in the order given, whatever the conversion of values.
        {{"t", "-B", "-l", "in", "1", "1"}, "in=in n=1 r=1 flag=0 big=0 k=7 text= later=-",
         "in=in n=1 r=1 flag=0 big=0 k=7 text= later=-"},
        {{"t", "-lfB", "-x", "a", "-x", "b", "-L", "c", "in", "1", "1"},
         "in=in n=1 r=1 flag=1 big=1 k=7 text=b later=c", "in=in n=1 r=1 flag=1 big=1 k=7 text=b later=c"},
        // Words between the options and the positional ones are ignored, even when they
        // look like options; a positional word read as an option is both.
        {{"t", "-f", "junk", "-B", "in", "1", "1"}, "in=in n=1 r=1 flag=1 big=0 k=7 text= later=-",
         "in=in n=1 r=1 flag=1 big=0 k=7 text= later=-"},
        {{"t", "-B", "-f", "1", "1"}, "in=-f n=1 r=1 flag=1 big=1 k=7 text= later=-",
         "in=-f n=1 r=1 flag=1 big=1 k=7 text= later=-"},
        // Positional words are converted before any option value ...
        {{"t", "-k", "99999999999", "in", "99999999999", "1"}, refused("n '99999999999'"), refused("n '99999999999'")},
        // ... and a bad option is refused before any word is converted.
        {{"t", "-q", "in", "99999999999", "1"}, turkey, turkey},
        {{"t", "-f", "-f", "-f", "-k"}, turkey, turkey},  // -k without its value
    };
    // Each row is run under both conversions, with the words printed in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(outcome(each, c.words), c.each);
        EXPECT_EQ(outcome(last, c.words), c.last);
    }
}

// With BadOption::refuse_later, split stores no options instead of refusing. Positional words are
// still taken, and the turkey refusal comes only when take_options runs.
TEST(CommandLineTable, ABadOptionCanBeRefusedWhereTheProgramChooses) {
    const auto cl = toy(Conversion::last_only);
    Argv a({"t", "-q", "in", "1", "1"});
    const Words w = split(a.argc(), a.argv(), cl, BadOption::refuse_later);
    EXPECT_FALSE(w.options.has_value());
    Toy t;
    take_positional(t, w, cl);
    EXPECT_EQ(t.in, "in");
    try {
        take_options(t, w, cl);
        ADD_FAILURE() << "the bad option was not refused";
    } catch (const fmri::RunExit& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(texts(e.lines, fmri::Stream::out), turkey_line);
        EXPECT_EQ(texts(e.lines, fmri::Stream::err), "");
    }
}

// ---- Long options and subcommands ----

namespace {

// mode starts at "a" and list is optional, so an untouched value can be told apart from one set to
// empty.
struct Conv {
    std::string mode = "a", in, out, log;
    std::optional<std::string> list;
    bool quiet = false;
    int n = 0;
};

// A function can serve as a row's field: it receives the raw word and can refuse it itself.
// fmri::refuse makes a named line, so it prints with the program name in front.
void set_mode(Conv& c, const char* word) {
    if (std::string(word) != "a" && std::string(word) != "b") fmri::refuse("mode '%s' is neither a nor b\n", word);
    c.mode = word;
}

// bare puts "-m a|b" in the synopsis without brackets. Letter 0 makes an option long-only, a
// long_name adds "--name" to a letter, and hidden drops -l from the synopsis and the help.
const OptionRow<Conv> conv_options[] = {
    {.letter = 'm', .value = "a|b", .field = set_mode, .help = "  -m mode\n", .bare = true},
    {.letter = 'n', .value = "count", .field = &Conv::n, .long_name = "count"},
    {.letter = 0, .value = "file", .field = &Conv::log, .help = "  --log file\n", .long_name = "log"},
    {.letter = 0, .value = nullptr, .field = &Conv::quiet, .long_name = "quiet"},
    {.letter = 'l', .value = "list", .field = &Conv::list, .hidden = true},
};
const Positional<Conv> conv_words[] = {{"in.file", &Conv::in}, {"out.file", &Conv::out}};
const char* const conv_about[] = {"about\n"};

// command makes the line a subcommand whose words start after that word. placement decides whether
// options may follow positional words, and help_letter makes -h ask for help as --help does.
CommandLine<Conv> conv(const char* command, Placement placement) {
    return {.own_name = "conv",
            .revision = nullptr,
            .positional = conv_words,
            .options = conv_options,
            .lines_before = conv_about,
            .command = command,
            .placement = placement,
            .help_letter = 'h'};
}

// What a long-option command line gives, or how the run ended.
std::string long_outcome(const CommandLine<Conv>& cl, std::vector<std::string> words) {
    // The given usage lines follow a refusal of a bad option. Named lines are marked "NAME: " so
    // each row shows which lines get the program's name.
    Argv a(std::move(words));
    const std::vector<fmri::RunLine> usage{{fmri::Stream::err, "USAGE\n"}};
    try {
        Conv c;
        const LongWords w = parse_long(c, a.argc(), a.argv(), cl, usage);
        if (w.ask != LongWords::run) return w.ask == LongWords::help ? "help" : "version";
        take_words(c, w, cl);
        std::ostringstream os;
        os << "mode=" << c.mode << " n=" << c.n << " log=" << c.log << " quiet=" << c.quiet
           << " list=" << c.list.value_or("-") << " in=" << c.in << " out=" << c.out << " words=" << w.positional.size();
        return os.str();
    } catch (const fmri::RunExit& e) {
        std::string text;
        for (const auto& l : e.lines) text += (l.named ? "NAME: " : "") + l.text;
        return "status " + std::to_string(e.status) + " " + text;
    }
}

}  // namespace

// With Placement::first, options stop at the first positional word, so later dashed words such as
// a trailing "--log" become positional. With anywhere they are still read as options. "-" is
// always positional and "--" ends options in both cases. The whole line is scanned for unknown or
// malformed options before any value is converted, which is why -y is refused ahead of mode 'c'.
TEST(LongOptions, EverySpellingOfAnOptionAndWhereOptionsStand) {
    const auto first = conv(nullptr, Placement::first), anywhere = conv(nullptr, Placement::anywhere);
    const std::string plain = "mode=a n=0 log= quiet=0 list=- in=i out=o words=2";
    struct Case {
        std::vector<std::string> words;
        std::string first, anywhere;  // the outcome with either placement
    } cases[] = {
        {{"c", "i", "o"}, plain, plain},
        {{"c", "-m", "b", "-n7", "--log", "x", "--quiet", "-l", "", "i", "o"},
         "mode=b n=7 log=x quiet=1 list= in=i out=o words=2", "mode=b n=7 log=x quiet=1 list= in=i out=o words=2"},
        {{"c", "-mb", "--count=3", "--log=", "--count", "4", "i", "o"},  // the last value wins
         "mode=b n=4 log= quiet=0 list=- in=i out=o words=2", "mode=b n=4 log= quiet=0 list=- in=i out=o words=2"},
        // After a positional word: more words, or more options.
        {{"c", "i", "-n", "5", "o"}, "mode=a n=0 log= quiet=0 list=- in=i out=-n words=4",
         "mode=a n=5 log= quiet=0 list=- in=i out=o words=2"},
        {{"c", "--", "-n", "5"}, "mode=a n=0 log= quiet=0 list=- in=-n out=5 words=2",
         "mode=a n=0 log= quiet=0 list=- in=-n out=5 words=2"},
        {{"c", "-", "o"}, "mode=a n=0 log= quiet=0 list=- in=- out=o words=2",
         "mode=a n=0 log= quiet=0 list=- in=- out=o words=2"},
        // Refusals name the option as it was meant, then the usage follows.
        {{"c", "-x1", "i", "o"}, "status 1 NAME: unknown option -x\nUSAGE\n", "status 1 NAME: unknown option -x\nUSAGE\n"},
        {{"c", "--mode=b", "i", "o"}, "status 1 NAME: unknown option --mode\nUSAGE\n",
         "status 1 NAME: unknown option --mode\nUSAGE\n"},
        {{"c", "i", "o", "--log"}, "mode=a n=0 log= quiet=0 list=- in=i out=o words=3",
         "status 1 NAME: option --log needs a value\nUSAGE\n"},
        {{"c", "--quiet=yes", "i", "o"}, "status 1 NAME: option --quiet takes no value\nUSAGE\n",
         "status 1 NAME: option --quiet takes no value\nUSAGE\n"},
        // Values are converted in order once the scan found nothing to refuse.
        {{"c", "-m", "c", "-y", "i", "o"}, "status 1 NAME: unknown option -y\nUSAGE\n",
         "status 1 NAME: unknown option -y\nUSAGE\n"},
        {{"c", "-m", "c", "-n", "9999999999", "i", "o"}, "status 1 NAME: mode 'c' is neither a nor b\n",
         "status 1 NAME: mode 'c' is neither a nor b\n"},
        // Help and version win over everything, the first one asked for over the other.
        {{"c", "-y", "-m", "c", "--help"}, "help", "help"},
        {{"c", "--version", "-h"}, "version", "version"},
        // ... also after positional words, but not after "--".
        {{"c", "i", "--help"}, "help", "help"},
        {{"c", "i", "o", "--version"}, "version", "version"},
        {{"c", "i", "--", "--help"}, "mode=a n=0 log= quiet=0 list=- in=i out=-- words=3",
         "mode=a n=0 log= quiet=0 list=- in=i out=--help words=2"},
        // They take no value, as any flag.
        {{"c", "--help=x", "i", "o"}, "status 1 NAME: option --help takes no value\nUSAGE\n",
         "status 1 NAME: option --help takes no value\nUSAGE\n"},
        {{"c", "--version=", "i", "o"}, "status 1 NAME: option --version takes no value\nUSAGE\n",
         "status 1 NAME: option --version takes no value\nUSAGE\n"},
        {{"c", "-hx", "i", "o"}, "status 1 NAME: option -h takes no value\nUSAGE\n",
         "status 1 NAME: option -h takes no value\nUSAGE\n"},
    };
    // Each row is checked under both placements.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(long_outcome(first, c.words), c.first);
        EXPECT_EQ(long_outcome(anywhere, c.words), c.anywhere);
    }
}

// is_command matches the exact word in argv[1], and it is false when argc leaves no such word.
// Parsing then starts after the subcommand word.
TEST(LongOptions, ASubcommandReadsTheWordsAfterIt) {
    const auto cl = conv("make", Placement::first);
    std::vector<std::string> words{"c", "make", "-n", "2", "i", "o"};
    Argv a(words);
    EXPECT_TRUE(is_command(a.argc(), a.argv(), cl));
    EXPECT_FALSE(is_command(a.argc(), a.argv(), conv("mak", Placement::first)));
    EXPECT_FALSE(is_command(1, a.argv(), cl));
    EXPECT_EQ(long_outcome(cl, words), "mode=a n=2 log= quiet=0 list=- in=i out=o words=2");
}

// Wrapped lines are indented under the first word after the name. A word longer than the width
// still gets a line of its own, and option_help lists lines_before and then only the rows that
// have help text.
TEST(LongOptions, SynopsisAndHelpComeFromTheTable) {
    EXPECT_EQ(synopsis(conv(nullptr, Placement::first), "conv", "Usage: "),
              "Usage: conv -m a|b [-n count] [--log file] [--quiet] in.file out.file\n");
    EXPECT_EQ(synopsis(conv("make", Placement::first), "conv", "       "),
              "       conv make -m a|b [-n count] [--log file] [--quiet] in.file out.file\n");
    // Wrapped before the width under the first word after the name; a word longer than a
    // line still gets one.
    EXPECT_EQ(synopsis(conv(nullptr, Placement::first), "conv", "Usage: ", 40),
              "Usage: conv -m a|b [-n count]\n"
              "            [--log file] [--quiet]\n"
              "            in.file out.file\n");
    EXPECT_EQ(wrap_words("x", {"aaaaaaaaaa", "bbbbbbbbbbbb", "c"}, 8), "x aaaaaaaaaa\n  bbbbbbbbbbbb\n  c\n");
    EXPECT_EQ(option_help(conv(nullptr, Placement::first)), "about\n  -m mode\n  --log file\n");
}

// ---- The one place a run ends ----

namespace {

// fail carries its lines in order across both streams, so stdout and stderr each keep their own
// relative order.
int ends_with_lines(int, char**) {
    fmri::fail({{fmri::Stream::out, "first\n"}, {fmri::Stream::err, "second\n"}, {fmri::Stream::out, "third\n"}});
}
int ends_with_status_2(int, char**) { throw fmri::RunExit{2}; }
int throws_runtime_error(int, char**) { throw std::runtime_error("the reason"); }
// The third member marks a line as named, and guarded_main prefixes it with "prog: ".
int refuses(int, char**) {
    fmri::fail({{fmri::Stream::out, "report\n"}, {fmri::Stream::err, "why\n", true}, {fmri::Stream::err, "usage\n"}});
}
int throws_something_else(int, char**) { throw 42; }
int succeeds(int, char**) {
    std::fputs("fine\n", stdout);
    return 0;
}

}  // namespace

// A RunExit gives its own status and prints its lines. A std::exception gives status 1 with "prog:
// " and its message, anything else thrown gives status 1 with a fixed message, and a normal return
// passes through unchanged.
TEST(GuardedMain, EveryEndIsAStatusAndNoExceptionLeaves) {
    struct Case {
        const char* what;
        int (*body)(int, char**);
        int status;
        std::string out, err;
    } cases[] = {
        {"lines of a RunExit", ends_with_lines, 1, "first\nthird\n", "second\n"},
        {"a RunExit's own status", ends_with_status_2, 2, "", ""},
        {"any other exception", throws_runtime_error, 1, "", "prog: the reason\n"},
        {"named lines of a RunExit", refuses, 1, "report\n", "prog: why\nusage\n"},
        {"not even an exception", throws_something_else, 1, "", "prog: unexpected failure\n"},
        {"a normal run", succeeds, 0, "fine\n", ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = fmri::guarded_main("prog", c.body, 0, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
}
