// Writes write_constant_gzip's output for the test's cases: OUT HEADER PLANE_VALUES BITS...
// (HEADER a file of the header bytes, each BITS a plane's value as 8 hex digits of its
// little-endian 32-bit pattern, so that NaN and -0.0 arrive exactly).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "constant_gzip.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT HEADER PLANE_VALUES BITS...\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint64_t plane = std::strtoull(argv[3], nullptr, 10);
    std::vector<fmri::Pattern4> planes;
    for (int i = 4; i < argc; ++i) {
        const auto bits = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 16));
        planes.push_back({static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                          static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)});
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[1], "wb"), std::fclose);
    if (!out) return 1;
    const bool ok = fmri::write_constant_gzip(
        [&](const void* p, std::size_t n) { return std::fwrite(p, 1, n, out.get()) == n; }, header, planes, plane);
    return ok ? 0 : 1;
}
