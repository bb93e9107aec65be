// Runs a program's library entry point inside the test process, as its main would.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace testing_support
