// The shared code (the tools' model, niistack's reader) ends a run with its own lines,
// made for programs that print them bare; physregressors says them as one refusal after
// its own name.
#pragma once

#include <string>
#include <string_view>

#include "run.h"

namespace fmri::physregressors {

template <class F>
auto refusing_as_own(F&& f) {
    try {
        return f();
    } catch (RunExit& e) {
        std::string text;
        for (const RunLine& line : e.lines) {
            if (line.named) throw;
            text += line.text;
        }
        // niistack's reader names niistack.
        if (std::string_view(text).starts_with("niistack: ")) text.erase(0, 10);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        for (char& c : text)
            if (c == '\n') c = ' ';
        refuse("%s\n", text.c_str());
    }
}

}  // namespace fmri::physregressors
