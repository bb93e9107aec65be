// physconv's table reading on arbitrary bytes: the file's bytes (plain, or gzip: damaged
// members among arbitrary bytes, or a well-formed member around arbitrary text) through
// ByteSource, handed in pieces of any size to TableReader, which splits the lines and
// fields and reads the wanted columns' numbers.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memfile.h"
#include "physconv.h"
#include "run.h"
#include "stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Three bytes choose the table's shape and how it is read: the column count, which of
    // them are wanted, whether the rest is compressed first and the size of the pieces.
    const std::size_t ncolumns = 1 + data[0] % 8;
    std::vector<std::size_t> wanted;
    for (std::size_t c = 0; c < ncolumns; ++c)
        if (data[1] >> c & 1) wanted.push_back(c);
    if (wanted.empty()) wanted.push_back(ncolumns - 1);
    const bool compress = data[2] & 1;
    const std::size_t piece = 1 + (data[2] >> 1);
    data += 3;
    size -= 3;

    static fuzz_support::MemoryFile file("input.tsv");
    if (compress) file.set(fuzz_support::gzip(data, size));
    else file.set(data, size);
    try {
        fmri::physconv::ByteSource in(fmri::system_files(), file.path());
        std::int64_t rows = 0;
        fmri::physconv::TableReader table(ncolumns, wanted, "fuzz.tsv", [&](const double* v) {
            for (std::size_t w = 0; w < wanted.size(); ++w)
                if (std::isinf(v[w])) __builtin_trap();
            ++rows;
        });
        std::vector<char> buf(piece);
        std::size_t total = 0;
        while (const std::size_t got = in.read(buf.data(), buf.size())) {
            total += got;
            table.feed(std::string_view(buf.data(), got));
        }
        if (compress && total != size) __builtin_trap();
        table.finish();
        if (rows != table.lines() || rows < 1) __builtin_trap();
    } catch (const fmri::RunExit&) {
    }
    return 0;
}
