// The programs' own command-line parsers on arbitrary words: option scanning, positional
// words, lenient numbers and the range checks. Parsing opens no file, so any words will do.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// Both correction tools have a driver.h: named by their folders.
#include "../phasecorr/driver.h"
#include "../physregr/params.h"
#include "convert.h"
#include "onefsplit.h"
#include "run.h"
#include "spiralmerge.h"

namespace {

// Every parser the programs use; the first byte of an input chooses one.
void parse_as(int which, int argc, char** argv) {
    switch (which % 7) {
    case 0: (void)fmri::physregr::parse(argc, argv, fmri::profile_a); break;
    case 1: (void)fmri::physregr::parse(argc, argv, fmri::profile_b); break;
    case 2: (void)fmri::phasecorr::parse(argc, argv, fmri::profile_a); break;
    case 3: (void)fmri::phasecorr::parse(argc, argv, fmri::profile_b); break;
    case 4: (void)fmri::nifticonv::parse(argc, argv); break;
    case 5: (void)fmri::spiralmerge::parse(argc, argv); break;
    default: (void)fmri::onefsplit::parse(argc, argv); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int which = data[0];
    // Words are separated by NUL bytes; the program name is the first of them.
    std::vector<std::string> words;
    std::string cur;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    words.push_back(cur);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
        parse_as(which, static_cast<int>(words.size()), argv.data());
    } catch (const fmri::RunExit& e) {
        // A refusal always says why.
        if (e.lines.empty()) __builtin_trap();
    }
    return 0;
}
