// A whole gzip file as zlib's reader gives it, going on through every member as gzip
// itself does. Header-only, so that only the tests that read gzip files link zlib.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace testing_support {

inline std::string gunzip(const std::string& path) {
    gzFile g = gzopen(path.c_str(), "rb");
    std::string text;
    char buf[8192];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(gzclose(g), Z_OK);
    return text;
}

}  // namespace testing_support
