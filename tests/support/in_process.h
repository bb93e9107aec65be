// Runs a program's library entry point inside the test process, as its main would.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"
#include "support.h"

namespace testing_support {

// Calls f() (which returns the run's status or ends it with RunExit) and captures what it
// printed; every mention of `folder` in the texts becomes "DIR", since a temporary folder's
// name differs from run to run.
template <class F>
RunResult run_in_process(F&& f, const std::string& folder) {
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        r.status = f();
    } catch (const fmri::RunExit& e) {
        r.status = fmri::report_exit(e);
    }
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    for (std::string* text : {&r.out, &r.err})
        for (std::size_t at; (at = text->find(folder)) != std::string::npos;) text->replace(at, folder.size(), "DIR");
    return r;
}

// Calls main(argc, argv) with the words given (words[0] standing for the program) inside
// `folder`, as the program would run there, and captures what it printed as run_in_process
// does. The working folder is the test's own again afterwards.
template <class Main>
RunResult run_words_in(const std::string& folder, std::vector<std::string> words, Main&& main) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    struct Inside {
        std::filesystem::path was = std::filesystem::current_path();
        explicit Inside(const std::string& dir) { std::filesystem::current_path(dir); }
        ~Inside() { std::filesystem::current_path(was); }
    } inside(folder);
    return run_in_process([&] { return main(static_cast<int>(words.size()), argv.data()); }, folder);
}

}  // namespace testing_support
