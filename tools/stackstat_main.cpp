// fmri-stackstat: the before/after figure of a correction on a simulated run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "stackstat.h"
#include "version.h"

namespace {

// The single parser for npix, nslc and nframes: it accepts 1 to 1000000 and otherwise exits with
// status 1, naming the value.
int whole_number(const char* word, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(word, &end, 10);
    if (errno || end == word || *end || v < 1 || v > 1000000) {
        std::fprintf(stderr, "fmri-stackstat: %s '%s' is not valid\n", what, word);
        std::exit(1);
    }
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (fmri::asks_version(argc, argv)) return fmri::print_version("fmri-stackstat");
    int npix = 64;
    opterr = 0;
    int c;
    // The '+' stops option parsing at the first positional word, so -N must come before the stack
    // names.
    while ((c = getopt(argc, argv, "+N:")) != -1) {
        if (c == 'N') {
            npix = whole_number(optarg, "npix");
        } else {
            // Pushing optind past argc makes argc − optind negative, so it never equals 5 and the
            // usage text is printed; this is the path for an unknown option or a -N without a
            // value.
            optind = argc + 1;  // show the usage
            break;
        }
    }
    if (argc - optind != 5) {
        std::fprintf(stderr,
                     "Usage: %s [-N npix] input corrected injected nframes nslc\n"
                     "Compares a simulated stack (input) with its corrected version, knowing the\n"
                     "fluctuation that respiration volume and heart rate drove into it (injected: the\n"
                     "simulator's stack.rvhrsig). Prints the share of that fluctuation's variance the\n"
                     "correction removed, and the largest change of a voxel's mean and linear drift.\n"
                     "Stacks are one file each, in host byte order; npix default is 64.\n",
                     argv[0]);
        return 1;
    }
    fmri::sim::StackFigures f;
    // On the command line nframes comes before nslc, but compare_stacks takes nslc first, so the
    // two words are passed in swapped order.
    const std::string err = fmri::sim::compare_stacks(argv[optind], argv[optind + 1], argv[optind + 2], npix,
                                                      whole_number(argv[optind + 4], "nslc"),
                                                      whole_number(argv[optind + 3], "nframes"), f);
    if (!err.empty()) {
        std::fprintf(stderr, "fmri-stackstat: %s\n", err.c_str());
        return 1;
    }
    // Only the figures go to stdout; every error message goes to stderr.
    std::fputs(fmri::sim::format_figures(f).c_str(), stdout);
    return 0;
}
