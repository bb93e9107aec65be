// A gzip file of a header followed by runs of one repeated 4-byte value (an image whose
// every slice is a constant), coded straight from the values: the header as a stored
// block, each run as four literals and then copies of the four bytes before, and the CRC
// from the runs' lengths. Nothing the size of the image is ever formed or read, so its cost
// follows the number of runs, not the number of voxels. The bytes depend on the input alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace fmri {

using Pattern4 = std::array<unsigned char, 4>;

// The uncompressed stream is `header`, then for each value `planes[i]` repeated
// `plane_values` times (plane_values >= 1). Output goes to `sink` in pieces of at most
// 64 KiB; false as soon as the sink returns false.
using ConstantGzipSink = std::function<bool(const void*, std::size_t)>;
bool write_constant_gzip(const ConstantGzipSink& sink, std::span<const unsigned char> header,
                         std::span<const Pattern4> planes, std::uint64_t plane_values);

}  // namespace fmri
