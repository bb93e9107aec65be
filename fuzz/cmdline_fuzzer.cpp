// Command-line conventions: option scanning, positional words, lenient numbers and the
// range checks, on arbitrary words.
#include <cstdint>
#include <string>
#include <vector>

#include "cmdline.h"
#include "physio.h"
#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words are separated by NUL bytes.
    std::vector<std::string> words{"prog"};
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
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
    const int argc = static_cast<int>(words.size());
    try {
        if (fmri::cli::too_few_words(argc, 3)) return 0;
        auto opts = fmri::cli::scan_options(argc, argv.data(), "bBeN:w:m:t:");
        const int nframes = fmri::cli::int_word(fmri::cli::word_from_end(argc, argv.data(), 3), "nframes");
        const int nslc = fmri::cli::int_word(fmri::cli::word_from_end(argc, argv.data(), 2), "nslc");
        const float TR = fmri::cli::real_word(fmri::cli::word_from_end(argc, argv.data(), 1), "time/frm(s)");
        int npix = 64;
        for (const auto& o : opts) {
            if (o.letter == 'N') npix = fmri::cli::int_word(o.value.c_str(), "npix");
            if (o.letter == 'w') (void)fmri::cli::real_word(o.value.c_str(), "Twin");
            if (o.letter == 'm' || o.letter == 't') (void)fmri::cli::int_word(o.value.c_str(), "value");
        }
        fmri::check_run_parameters(nslc, nframes, TR, npix);
        (void)fmri::make_slorder(nslc % 4, nslc);
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
