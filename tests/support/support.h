// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program (args[0] is its path) with no standard input, in `cwd` when given.
RunResult run(const std::vector<std::string>& args, const std::string& cwd = "");
// The same with the command line given apart from the program's path: args may even be
// empty, as no shell would start a program.
RunResult run_program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = "");

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// How many files and folders a temporary folder holds.
std::size_t entries(const TempDir& dir);

std::vector<std::int16_t> read_samples(const std::string& path);
void write_samples(const std::string& path, const std::vector<std::int16_t>& samples);
std::vector<float> read_floats(const std::string& path);

// Count of non-overlapping occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace testing_support
