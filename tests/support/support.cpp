/*
 * Test helpers: a temporary folder that deletes itself, spawning a program with its output
 * captured, and raw byte, sample and float file I/O. run_program makes its own TempDir to hold the
 * child's stdout and stderr, waits for the child, and reads both back, returning them with the
 * exit status. Samples and floats are copied as host-order bytes with no header.
 */
#include "support.h"

#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fmri-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp fills in the trailing XXXXXX in place, which is why a writable, NUL-terminated
    // buffer is needed.
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Errors are collected in ec, so the destructor never throws.
    std::error_code ec;
    // Tests may leave read-only files or folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string>& args, const std::string& cwd) {
    return run_program(args.at(0), args, cwd);
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
    TempDir capture;
    std::string out_path = capture / "stdout", err_path = capture / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin is /dev/null so the child cannot wait on input; the capture files are truncated.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child changes to cwd before exec; an empty cwd keeps the test's own folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    int wstatus = 0;
    // waitpid is retried until it succeeds.
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    RunResult r;
    // A child killed by a signal reports 128 plus the signal number, e.g. 9 gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::int16_t> read_samples(const std::string& path) {
    std::string bytes = read_file(path);
    // An odd trailing byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

void write_samples(const std::string& path, const std::vector<std::int16_t>& samples) {
    // An empty vector still produces an empty file.
    if (samples.empty()) return write_file(path, "");
    write_file(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
}

std::vector<float> read_floats(const std::string& path) {
    std::string bytes = read_file(path);
    std::vector<float> f(bytes.size() / 4);
    if (!f.empty()) std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Searching resumes after each match, so overlaps are not counted: "aa" occurs once in "aaa".
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

}  // namespace testing_support

namespace testing_support {

std::size_t entries(const TempDir& dir) {
    std::size_t n = 0;
    // Counts only the entries directly inside the folder, without recursing.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
}

}  // namespace testing_support
