/*
 * Checks, by name and before anything is opened, that a command's outputs never coincide with its
 * inputs or with each other, and never name an existing file that is not a regular one.
 * check_outputs gives each existing input its device and inode, and gives each output an Identity
 * from identity(). It then compares every output with all the inputs and with the earlier outputs,
 * and returns the sentence for the first clash. kind_of turns a stat mode into the words used in
 * those sentences, and non_regular_kind uses the same words.
 */
#include "outputs.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace fmri {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// What makes two names one file: its device and inode when it exists; a name not yet made
// is known by its folder's device and inode and its last component, so that "out" and
// "./dir/../out" meet before either exists.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;  // empty for an existing file
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(FileSystem& fs, const std::string& name) {
    struct stat st;
    // An existing name is known by its device and inode alone, so links and hard links to one file
    // compare equal.
    if (fs.stat(name, st) == 0) return Identity{st.st_dev, st.st_ino, {}};
    const std::filesystem::path p(name);
    std::string leaf = p.filename().string();
    // A name ending in nothing, "." or ".." has no leaf to pair with a folder, so it gets no
    // identity and is compared with nothing.
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    // A bare name such as "out" is placed in the current folder, so it meets "./out".
    const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (fs.stat(folder.string(), st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, std::move(leaf)};
}

}  // namespace

std::string check_outputs(FileSystem& fs, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs) {
    std::vector<std::optional<Identity>> in;
    for (const auto& name : inputs) {
        struct stat st;
        // An input that cannot be stat'd gets no identity and so never matches an output.
        in.push_back(fs.stat(name, st) == 0 ? std::optional<Identity>(Identity{st.st_dev, st.st_ino, {}})
                                            : std::nullopt);
    }
    std::vector<std::optional<Identity>> out;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& name = outputs[i];
        const auto id = identity(fs, name);
        if (id) {
            for (std::size_t j = 0; j < inputs.size(); ++j)
                if (in[j] && *in[j] == *id)
                    return "refusing to write " + name + ": it is the input " + inputs[j];
            // Only earlier outputs are compared, so each pair is tested once and the message names
            // the later output.
            for (std::size_t j = 0; j < i; ++j)
                if (out[j] && *out[j] == *id)
                    return "refusing to write " + name + ": it is also the output " + outputs[j];
        }
        // Pushed even when empty, so that out[j] stays aligned with outputs[j].
        out.push_back(id);
        struct stat st;
        // lstat rather than stat, so a symbolic link is refused as a link rather than followed.
        if (fs.lstat(name, st) == 0 && !S_ISREG(st.st_mode))
            return "refusing to write " + name + ": it exists and is " + kind_of(st.st_mode);
    }
    return {};
}

std::string non_regular_kind(FileSystem& fs, const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a regular file yields empty, as does a name that cannot be
    // stat'd.
    if (fs.stat(path, st) != 0 || S_ISREG(st.st_mode)) return {};
    return kind_of(st.st_mode);
}

}  // namespace fmri
