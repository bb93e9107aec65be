// physconv's sidecar reader on arbitrary text: JSON parsing with its depth limit, the
// sampling frequency, start time and column names, and the lookup of a column by name.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "physconv.h"
#include "run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const fmri::physconv::Sidecar s = fmri::physconv::parse_sidecar(text, "fuzz.json");
        if (!(s.fs > 0) || s.columns.empty()) __builtin_trap();
        for (const char* name : {"cardiac", "respiratory", "trigger"}) {
            try {
                const std::size_t i = fmri::physconv::column_index(s, name, "fuzz.json");
                if (i >= s.columns.size() || s.columns[i] != name) __builtin_trap();
            } catch (const fmri::RunExit&) {
            }
        }
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
