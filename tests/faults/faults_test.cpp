// Faults across the suite, run through the real programs: bad inputs, failing outputs and
// files that are one another. Every run must end with its documented message and status,
// without a sanitizer report, and leave every file it was not told to write as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../nifticonv/convert.h"
#include "../../onefsplit/onefsplit.h"
#include "../../phasecorr/driver.h"
#include "../../physregr/driver.h"
#include "../../spiralmerge/spiralmerge.h"
#include "fault_files.h"
#include "in_process.h"
#include "stack.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::FaultFiles;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// Every fixture stack: 2 slices of 12 frames, 1 s per frame.
constexpr int nslc = 2;
// Twelve frames per slice: with the 1 s per frame of the Efile and the "1" time per frame of
// physregr_words, the scan lasts 12 s, and this count is the "12" every command line passes.
constexpr int nframes = 12;
// 24 images in all, so the per-image names run from in.001 to in.024 and the onefile stack
// "in.img" holds 24 images back to back.
constexpr int nimg = nslc * nframes;

// Each program's path also serves as its key in run_here, which compares the given program's text
// against these constants; only the profile A builds of physregr and phasecorr are run here.
const char* const physregr = PROGRAM_PHYSREGR_A;
const char* const phasecorr = PROGRAM_PHASECORR_A;
const char* const nifticonv = PROGRAM_NIFTICONV;
const char* const spiralmerge = PROGRAM_SPIRALMERGE;
const char* const onefsplit = PROGRAM_ONEFSPLIT;

// Image k of the fixture stack, as the bytes of a file: a level per image and a pattern
// across it, so no fit of any program degenerates.
std::string image_bytes(int k, int npix) {
    // One image of npix by npix 16-bit samples; npix 8 gives 64 samples.
    std::vector<std::int16_t> v(static_cast<std::size_t>(npix) * npix);
    // Samples stay between 1000 and 1199 and differ both between images and within one. For
    // example, k = 0 and p = 1 give 1013, and k = 1 and p = 0 give 1007.
    for (std::size_t p = 0; p < v.size(); ++p) v[p] = static_cast<std::int16_t>(1000 + (k * 7 + p * 13) % 200);
    // Samples are kept in the machine's own byte order at 2 bytes each, so an 8 x 8 image is 128
    // bytes; cut_stack and nbpi count bytes the same way.
    return {reinterpret_cast<const char*>(v.data()), v.size() * 2};
}

// A recording for profile A covering the scan and 2 s before it: stored triggers every
// 0.9 s (units of 0.01 s), then respiration every 0.04 s.
std::string recording() {
    // Triggers and respiration are written as integers, one per line.
    std::ostringstream os;
    // 17 triggers at 30 + 90k: 30, 120, ..., 1470, that is 0.3 s to 14.7 s in steps of 0.9 s.
    for (int k = 0; k < 17; ++k) os << 30 + 90 * k << '\n';
    // The -9999 line ends the trigger section; a recording without it is refused with the "no
    // -9999 sentinel" message.
    os << "-9999\n";
    // 350 respiration samples, 0.04 s apart, span 14 s. They follow a sine of period 4.1 s and
    // amplitude 400 around 1000, so they lie between 600 and 1400, cut toward zero by the cast.
    for (int j = 0; j < 350; ++j) os << static_cast<int>(1000 + 400 * std::sin(6.283185307179586 * j * 0.04 / 4.1)) << '\n';
    return os.str();
}

// Efile text whose slquant, num time frames and imgsize agree with nslc, nframes and npix.
// nifticonv reads it as the geometry of the stack and prints "nslc = 2  nframes = 12  npix = 8"
// from it. Each of the two slices has its own three gw_point lines.
std::string efile(int npix) {
    return "runnum = 42\nslquant = 2\nnum time frames = 12\nslice thick = 4\nskip = 1\nimgsize = " +
           std::to_string(npix) +
           "\ntime/frame = 1000\npixel size = 3.75\nob_plane = 2\nstart_loc= 0 0 10\n"
           "slice =1\ngw_point1= -120 120 10\ngw_point2= 120 120 10\ngw_point3= -120 -120 10\n"
           "slice =2\ngw_point1= -120 120 15\ngw_point2= 120 120 15\ngw_point3= -120 -120 15\n";
}

// A folder holding the fixtures, where the programs run with relative names: the stack as
// the onefile "in.img" and as the per-image files in.001 ... in.024, the recording
// "rec.phys" and the Efile "E".
class Workspace {
public:
    // Writes all fixtures eagerly, so every row starts from the same complete set of files.
    // Passing per_image = false skips the 24 per-image files, as the incomplete-run test does for
    // its 256 x 256 stacks.
    explicit Workspace(int npix = 8, bool per_image = true) {
        // The onefile stack is built in memory from the same bytes as the per-image files, so both
        // forms hold identical images.
        std::string stack;
        for (int k = 0; k < nimg; ++k) {
            stack += image_bytes(k, npix);
            // fmri::image_name numbers the images from 1, so k = 0 writes in.001 and k = 23 writes
            // in.024.
            if (per_image) testing_support::write_file(at(fmri::image_name("in", k)), image_bytes(k, npix));
        }
        // Image k starts at byte k * 2 * npix * npix of in.img, which is what the truncation sizes
        // and the intact-slice comparison count on.
        testing_support::write_file(at("in.img"), stack);
        testing_support::write_file(at("rec.phys"), recording());
        testing_support::write_file(at("E"), efile(npix));
    }

    // Full path of a name inside the folder. Faults, snapshots and checks use it, while the
    // programs themselves get the bare relative names.
    std::string at(const std::string& name) const { return dir_ / name; }
    // Folder path as text, for run_here, which runs the program's code in this process.
    std::string folder() const { return dir_.path().string(); }

    // Runs the real program as its own process, with the folder passed along, where the relative
    // names in args are meant to resolve.
    RunResult run(const char* program, const std::vector<std::string>& args) const {
        // The program path goes first, in the place of argv[0], and the row's words follow it.
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::run(argv, dir_.path().string());
    }

    // Every entry under the folder: a file's contents, a link's target.
    std::map<std::string, std::string> snapshot() const {
        // A sorted map keyed by the path relative to the folder, so the before and after snapshots
        // compare entry by entry by name.
        std::map<std::string, std::string> files;
        // Without follow_directory_symlink the iterator does not descend through links, so a link
        // to a folder or a link loop is listed once as a link and never walked.
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            // Lexically: fs::relative would follow links, and some fixtures are link loops.
            const std::string name = e.path().lexically_relative(dir_.path()).string();
            // is_symlink looks at the link itself, so a link that loops or points nowhere is still
            // recorded, by its target text. Retargeting or replacing the link therefore shows as a
            // change.
            if (e.is_symlink()) {
                files[name] = "link to " + fs::read_symlink(e.path()).string();
            } else if (e.is_directory()) {
                files[name] = "folder";
            } else {
                // Regular files are read whole in binary, so any change of even one byte is seen.
                std::ifstream in(e.path(), std::ios::binary);
                std::ostringstream ss;
                ss << in.rdbuf();
                // When the file cannot be opened, its size is recorded instead, so the entry still
                // takes part in the comparison.
                files[name] = in ? ss.str() : "unreadable, " + std::to_string(e.file_size()) + " bytes";
            }
        }
        return files;
    }

private:
    TempDir dir_;
};

// The program's code run in this process, in the workspace, with its files behind `files`:
// faults the system would give only to some users or on some machines are given here to
// every run alike.
RunResult run_here(const Workspace& ws, const char* program, const std::vector<std::string>& args,
                   fmri::FileSystem& files) {
    // Words in argv order, with the program's path first, as the library's parse functions expect.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // Held as std::string so that == below compares the text against the const char* constants
    // instead of comparing pointers.
    const std::string name = program;
    // The lambda gets argc and argv built from words and is run with the folder as the place of
    // the run; its return value is the program's status.
    return testing_support::run_words_in(ws.folder(), words, [&](int argc, char** argv) {
        // Each program goes through its own parse and then run, with `files` as the file system,
        // so deny_reads and full_disk reach every open the program makes.
        if (name == phasecorr) return fmri::phasecorr::run(fmri::phasecorr::parse(argc, argv, fmri::profile_a), fmri::profile_a, files);
        if (name == physregr) return fmri::physregr::run(fmri::physregr::parse(argc, argv, fmri::profile_a), fmri::profile_a, files);
        if (name == spiralmerge) return fmri::spiralmerge::run(fmri::spiralmerge::parse(argc, argv), files);
        if (name == onefsplit) return fmri::onefsplit::run(fmri::onefsplit::parse(argc, argv), files);
        if (name == nifticonv) return fmri::nifticonv::run(fmri::nifticonv::parse(argc, argv), files);
        // Any program other than the five constants above fails the test and returns -1, which no
        // row expects.
        ADD_FAILURE() << "no library entry for " << name;
        return -1;
    });
}

// ---- Command lines, with the fixture's numbers ----

using Words = std::vector<std::string>;

// options is taken by value, so the caller's list is extended on a copy; positional words always
// come after every option.
Words with(Words options, const Words& positional) {
    options.insert(options.end(), positional.begin(), positional.end());
    return options;
}
// Positional order is in, out, recording, frame count, "2" (the slice count of the fixture), "1",
// then mode. Passing "many" as nf or "all" as mode tests how words that are no numbers are read.
Words phasecorr_words(Words opts, const std::string& in, const std::string& out, const std::string& phys = "rec.phys",
                      const std::string& nf = "12", const std::string& mode = "3", int npix = 8) {
    // "-N npix" goes ahead of the row's own options, so every row states the image size the
    // fixture was written with.
    opts.insert(opts.begin(), {"-N", std::to_string(npix)});
    return with(opts, {in, out, phys, nf, "2", "1", mode});
}
// Positional order is in, out, recording, "12" frames, "2" slices, then the time per frame, which
// is a word so a row can pass "fast".
Words physregr_words(Words opts, const std::string& in, const std::string& out, const std::string& phys = "rec.phys",
                     const std::string& tr = "1", int npix = 8) {
    opts.insert(opts.begin(), {"-N", std::to_string(npix)});
    return with(opts, {in, out, phys, "12", "2", tr});
}
// The fixture stack read as spiral pairs: 2 slices of 6 spiral-in then 6 spiral-out images.
Words spiralmerge_words(Words opts, const std::string& in, const std::string& out, const std::string& ns = "2",
                        int npix = 8) {
    // "6" is the spiral-in image count per slice, and ns is the slice count, kept as a word so
    // "two" can be passed.
    opts.insert(opts.begin(), {"-N", std::to_string(npix)});
    return with(opts, {in, out, "6", ns});
}
// onefsplit takes no -N: npix is its fifth positional word, a string so "x" can be passed. The
// input comes first and defaults to the onefile stack.
Words onefsplit_words(Words opts, const std::string& out, const std::string& in = "in.img",
                      const std::string& npix = "8") {
    return with(opts, {in, out, "2", "12", npix});
}
// The image file is named among the options (-I), so only the Efile and the output name are
// positional.
Words nifticonv_words(Words opts, const std::string& efile, const std::string& out) {
    return with(opts, {efile, out});
}

// ---- Faults ----

using Fault = std::function<void(const Workspace&)>;

// The target is stored as given, so a relative target resolves from the folder the link is in.
// Both names are captured by value because the fault runs after this function has returned.
Fault link(const std::string& name, const std::string& target) {
    return [=](const Workspace& ws) { fs::create_symlink(target, ws.at(name)); };
}
// create_directory reports an error when a file already has that name, so any fixture file there
// is removed first; remove is a no-op when the name is absent.
Fault folder(const std::string& name) {
    return [=](const Workspace& ws) {
        fs::remove(ws.at(name));
        fs::create_directory(ws.at(name));
    };
}
// Replaces the whole content, or creates the file, before the run.
Fault put(const std::string& name, const std::string& text) {
    return [=](const Workspace& ws) { testing_support::write_file(ws.at(name), text); };
}
// Cuts a file to `keep` bytes.
Fault cut(const std::string& name, std::uintmax_t keep) {
    // resize_file with a smaller size drops the tail, so the cut file ends partway through an
    // image.
    return [=](const Workspace& ws) { fs::resize_file(ws.at(name), keep); };
}
Fault copy(const std::string& from, const std::string& to) {
    // copy_file with default options fails when the destination exists, so it is used only where
    // `to` is a name no fixture has, such as "out" and "in.img.nii".
    return [=](const Workspace& ws) { fs::copy_file(ws.at(from), ws.at(to)); };
}

// 22.5 images of 8 x 8 samples: image 23 (from 1) is short and image 24 missing.
constexpr std::uintmax_t cut_stack = 22 * 128 + 64;
// The system's text for ENOSPC, which the programs print after the file name when the full disk
// refuses a write.
const std::string no_space = "No space left on device";

// The usage text ends with the revision line and an empty line; rows check it as the last piece,
// after "Usage: ".
std::string usage_end(const char* revision) { return std::string("This is source rev ") + revision + "\n\n"; }
// For example, summary(2, 0) is "Run incomplete: 2 image(s) could not be read, 0 image(s) could
// not be written\n".
std::string summary(int reads, int writes) {
    return "Run incomplete: " + std::to_string(reads) + " image(s) could not be read, " + std::to_string(writes) +
           " image(s) could not be written\n";
}

// One fault case. Defaults describe the common outcome, status 1 and no "Done!", so a row lists
// only what differs.
struct Row {
    const char* what = "";
    const char* program = "";
    Words args{};
    // Applied before the first snapshot, so anything the fault creates counts as an existing file
    // that the run must leave alone.
    Fault fault{};
    std::string unreadable{};  // cannot be opened for reading (EACCES) in the run
    std::string full{};        // on a full disk (ENOSPC at its first byte) in the run
    // Status 1 unless a row says otherwise; only rows where a word that is no number still gives a
    // valid value expect 0.
    int status = 1;
    Words err{};           // pieces standard error holds in this order: the whole of it when `exact`
    // With exact left true and err left empty, standard error must be empty.
    bool exact = true;
    std::string out{};     // a piece standard output holds
    // Also checked when false: "Done!" must then be absent from standard output.
    bool done = false;     // the run gets to "Done!"
    Words outputs{};       // files the run may create or change ("name*": every name with that start)
    // Runs last, on the workspace after the run, for checks on output content.
    std::function<void(const Workspace&)> check{};
};

// The file on the full disk is allowed to change without being listed, since the run was told to
// write to it.
bool may_write(const Row& row, const std::string& name) {
    if (name == row.full) return true;  // the file on the full disk
    for (const auto& o : row.outputs) {
        if (o == name) return true;
        // A trailing '*' matches by prefix: "out.*" compares its first 4 characters, "out.", so it
        // admits out.001 and out.V012.img but not "out" itself.
        if (!o.empty() && o.back() == '*' && name.compare(0, o.size() - 1, o, 0, o.size() - 1) == 0) return true;
    }
    return false;
}

// Exact mode compares standard error with the pieces joined. Otherwise each piece must occur after
// the end of the previous one, so the order of the pieces is checked as well as their presence.
void expect_pieces(const std::string& text, const Words& pieces, bool exact) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    if (exact) {
        EXPECT_EQ(text, whole);
        return;
    }
    std::size_t at = 0;
    for (const auto& p : pieces) {
        // The search starts where the last found piece ended; a missing piece fails and leaves
        // that start unchanged, so the later pieces are still looked for.
        const std::size_t found = text.find(p, at);
        EXPECT_NE(found, std::string::npos) << "missing '" << p << "' in:\n" << text;
        if (found != std::string::npos) at = found + p.size();
    }
}

// Told to fail impossible allocations (allocator_may_return_null=1), AddressSanitizer still
// notes some of them on standard error; the program's own messages are what is checked.
[[maybe_unused]] std::string without_allocation_notes(const std::string& err) {
    // Drops only the lines carrying the sanitizer's allocation warning and keeps every other line
    // in order.
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) kept += line + "\n";
    return kept;
}

// Runs one row in a fresh workspace and checks everything a fault run promises.
void check_row(const Row& row, int npix = 8, bool per_image = true) {
    // Labels every failure below with the row's name, since all rows of a test share one TEST.
    SCOPED_TRACE(row.what);
    // A fresh workspace for each row, so no row sees the files or faults of another.
    Workspace ws(npix, per_image);
    if (row.fault) row.fault(ws);
    // Taken after the fault, so the before and after comparisons see only what the run itself did.
    const auto before = ws.snapshot();
    RunResult r;
    // Only faults the system would not give the same way everywhere (denied reads, a full disk)
    // need the in-process run through FaultFiles; all other rows run the real program as a
    // process.
    if (!row.unreadable.empty() || !row.full.empty()) {
        FaultFiles files;
        if (!row.unreadable.empty()) files.deny_reads(ws.at(row.unreadable));
        // Offset 0: the first byte written to that file already fails with ENOSPC.
        if (!row.full.empty()) files.full_disk(ws.at(row.full), 0);
        r = run_here(ws, row.program, row.args, files);
    } else {
        r = ws.run(row.program, row.args);
    }
#if defined(__SANITIZE_ADDRESS__)
    // Removes the sanitizer's allocation notes, so the exact comparison and the "Sanitizer" check
    // below see only the program's own messages.
    r.err = without_allocation_notes(r.err);
#endif

    EXPECT_EQ(r.status, row.status) << r.err;
    expect_pieces(r.err, row.err, row.exact);
    // No AddressSanitizer report and no UndefinedBehaviorSanitizer "runtime error" may appear in
    // standard error, whatever else the row expects.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    // Compared both ways: "Done!" must appear exactly when row.done is set.
    EXPECT_EQ(r.out.find("Done!") != std::string::npos, row.done) << r.out;
    if (!row.out.empty()) {
        EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    }

    const auto after = ws.snapshot();
    // Every entry that was present and is not a permitted output must still exist with the same
    // content, link target or folder kind.
    for (const auto& [name, content] : before) {
        if (may_write(row, name)) continue;
        const auto it = after.find(name);
        EXPECT_TRUE(it != after.end() && it->second == content) << name << " was changed or removed";
    }
    // Any entry the run created must be a permitted output or the full-disk file.
    for (const auto& [name, content] : after)
        EXPECT_TRUE(before.count(name) || may_write(row, name)) << name << " was created";
    if (row.check) row.check(ws);
}

TEST(Faults, EveryFaultEndsWithItsMessageAndStatusAndLeavesOtherFilesAlone) {
    // The message for an option left without its value, expected on standard output.
    const std::string turkey = "U turkey!  Poopoo switches or args.  Try again.\n";
    const Row rows[] = {
        // ---- Output on a full disk ----
        {.what = "phasecorr per-image output on a full disk",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .full = "out.001",
         .err = {"Can't write image_file\n", summary(0, 1)}, .done = true, .outputs = {"out.*"}},
        {.what = "spiralmerge onefile output on a full disk",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "out"), .full = "out",
         .err = {"Can't write image 1\n", "out: " + no_space + "\n"}},
        {.what = "spiralmerge per-image output on a full disk",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"), .full = "out.001",
         .err = {"Can't write image_file\n", "out.001: " + no_space + "\n"}, .outputs = {"out.*"}},
        {.what = "nifticonv output on a full disk",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .full = "out.nii",
         .err = {"Can't write image_file\n", "out.nii: " + no_space + "\n"}},
        {.what = "onefsplit image on a full disk",
         .program = onefsplit, .args = onefsplit_words({}, "out"), .full = "out.001",
         .err = {"Can't write image_file1\n", "out.001: " + no_space + "\n"}, .out = "slice 1\n"},
        {.what = "onefsplit volume on a full disk",
         .program = onefsplit, .args = onefsplit_words({"-V"}, "out"), .full = "out.V001.img",
         .err = {"Can't write image_file1\n", "out.V001.img: " + no_space + "\n"}, .out = "write: out.V001.img\n"},

        // ---- Output folder that does not exist ----
        {.what = "phasecorr onefile output in a missing folder",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "nodir/out"),
         .err = {"Can't open output file nodir/out!\n"}},
        {.what = "phasecorr per-image output in a missing folder",
         .program = phasecorr, .args = phasecorr_words({}, "in", "nodir/out"),
         .err = {"Can't open image_file nodir/out.001!\n"}, .out = "write: nodir/out.001 \n"},
        {.what = "physregr output in a missing folder",
         .program = physregr, .args = physregr_words({}, "in.img", "nodir/out"),
         .err = {"Can't open output file nodir/out!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "spiralmerge onefile output in a missing folder",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "nodir/out"),
         .err = {"Can't open output file nodir/out!\n"}},
        {.what = "spiralmerge weight file in a missing folder",
         .program = spiralmerge, .args = spiralmerge_words({"-O", "-w", "nodir/w"}, "in.img", "out"),
         .err = {"Can't open wt file nodir/w!\n"}, .outputs = {"out"}},
        {.what = "nifticonv output in a missing folder",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "nodir/out"),
         .err = {"Can't open output file nodir/out.nii!\nNo such file or directory\n"}},
        {.what = "onefsplit image in a missing folder",
         .program = onefsplit, .args = onefsplit_words({}, "nodir/out"),
         .err = {"Can't open output file nodir/out.001!\n"}},
        {.what = "onefsplit volume in a missing folder",
         .program = onefsplit, .args = onefsplit_words({"-V"}, "nodir/out"),
         .err = {"Can't open output file nodir/out.V001.img!\n"}, .out = "write: nodir/out.V001.img\n"},

        // ---- An input that is a folder: the stack, recording and Efile before anything is
        // written; a per-image input when it is opened ----
        {.what = "phasecorr onefile input is a folder",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "dir", "out"), .fault = folder("dir"),
         .err = {"Can't open input file dir!\n"}},
        {.what = "phasecorr recording is a folder",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out", "dir"), .fault = folder("dir"),
         .err = {"U Turkey...: Is a directory\n"}, .out = "error opening phys file= dir\n"},
        {.what = "phasecorr per-image input is a folder",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = folder("in.005"),
         .err = {"Can't open image_file in.005!\n"}, .out = "file: in.005 \n"},
        {.what = "physregr input is a folder",
         .program = physregr, .args = physregr_words({}, "dir", "out"), .fault = folder("dir"),
         .err = {"Can't open input file dir!\n"}},
        {.what = "physregr recording is a folder",
         .program = physregr, .args = physregr_words({}, "in.img", "out", "dir"), .fault = folder("dir"),
         .err = {"U Turkey...: Is a directory\n"}, .out = "error opening phys file= dir\n"},
        {.what = "spiralmerge onefile input is a folder",
         .program = spiralmerge, .args = spiralmerge_words({"-O", "-w", "w"}, "dir", "out"), .fault = folder("dir"),
         .err = {"Can't open input file dir!\n"}},
        {.what = "spiralmerge per-image input is a folder",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"), .fault = folder("in.003"),
         .err = {"Can't open image_file in.003!\n"}, .out = "file: in.003   "},
        {.what = "nifticonv Efile is a folder",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "dir", "out"), .fault = folder("dir"),
         .err = {"Can't open Efile dir!\nIs a directory\n"}},
        {.what = "nifticonv image file is a folder",
         .program = nifticonv, .args = nifticonv_words({"-I", "dir"}, "E", "out"), .fault = folder("dir"),
         .err = {"Can't open input file dir!\nIs a directory\n"}},
        {.what = "onefsplit input is a folder",
         .program = onefsplit, .args = onefsplit_words({}, "out", "dir"), .fault = folder("dir"),
         .err = {"Can't open input file dir!\n"}},

        // ---- Truncated stacks and per-image files ----
        {.what = "phasecorr truncated onefile",
         .program = phasecorr, .args = phasecorr_words({"-O"}, "in.img", "out"), .fault = cut("in.img", cut_stack),
         .err = {"Can't read image 23!\nCan't read image 24!\n", summary(2, 0)}, .done = true, .outputs = {"out"}},
        {.what = "phasecorr truncated per-image file",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = cut("in.005", 64),
         .err = {"Can't read image_file1\n", summary(1, 0)}, .done = true, .outputs = {"out.*"}},
        {.what = "physregr truncated stack",
         .program = physregr, .args = physregr_words({}, "in.img", "out"), .fault = cut("in.img", cut_stack),
         .err = {"Can't read image 23!\nCan't read image 24!\n", summary(2, 0)}, .done = true,
         .outputs = {"out", "rec.phys.rvhr", "rec.phys.rvhrx"}},
        {.what = "spiralmerge truncated onefile",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "out"), .fault = cut("in.img", cut_stack),
         .err = {"Can't read image 23!\n"}, .outputs = {"out"}},
        {.what = "spiralmerge truncated per-image file",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"), .fault = cut("in.003", 64),
         .err = {"Can't read image_file1\n"}, .out = "file: in.003   ", .outputs = {"out.*"}},
        {.what = "nifticonv truncated stack",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .fault = cut("in.img", cut_stack),
         .err = {"Can't read image_file isl, ifr= 1  10\nin.img: unexpected end of file\n"}, .outputs = {"out.nii"}},
        {.what = "onefsplit truncated stack",
         .program = onefsplit, .args = onefsplit_words({}, "out"), .fault = cut("in.img", cut_stack),
         .err = {"Can't read image_file isl, ifr= 2  11\n"}, .outputs = {"out.*"}},

        // ---- Recordings and Efiles without content ----
        {.what = "phasecorr empty recording",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"), .fault = put("rec.phys", ""),
         .err = {"Can't use phys file rec.phys: the trigger section has no -9999 sentinel\n"}},
        {.what = "phasecorr recording of sentinels only",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"), .fault = put("rec.phys", "-9999\n-8888\n"),
         .err = {}, .out = "Eeek! Not enough data- time0 = -12.000\n", .outputs = {"out", "in.img.retcof"}},
        {.what = "physregr empty recording",
         .program = physregr, .args = physregr_words({}, "in.img", "out"), .fault = put("rec.phys", ""),
         .err = {"Can't use phys file rec.phys: the trigger section has no -9999 sentinel\n"}},
        {.what = "physregr recording of sentinels only",
         .program = physregr, .args = physregr_words({}, "in.img", "out"), .fault = put("rec.phys", "-9999\n-8888\n"),
         .err = {}, .out = "Eeek!: not enough data- time0 = -12.000\n"},
        {.what = "nifticonv Efile with keys but no values",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"),
         .fault = put("E", "runnum =\nslquant =\nnum time frames =\nslice thick =\nskip =\nimgsize =\ntime/frame =\n"
                           "pixel size =\nob_plane =\nstart_loc=\nslice =1\ngw_point1=\ngw_point2=\ngw_point3=\n"),
         .err = {}, .out = "read Efile failed  err = -12\n"},

        // ---- Positional words missing ----
        {.what = "phasecorr without words", .program = phasecorr, .args = {},
         .err = {"Usage: ", usage_end("11: 1/19/11")}, .exact = false},
        {.what = "phasecorr with options only", .program = phasecorr, .args = {"-O", "-C"},
         .err = {"Usage: ", usage_end("11: 1/19/11")}, .exact = false},
        {.what = "physregr without words", .program = physregr, .args = {},
         .err = {"Usage: ", usage_end("7: 1/19/11")}, .exact = false},
        {.what = "nifticonv without words", .program = nifticonv, .args = {},
         .err = {"Program to convert onefile to 4D NIFTI file\nUsage: ", usage_end("3: 2/25/10")}, .exact = false},
        {.what = "spiralmerge without words", .program = spiralmerge, .args = {},
         .err = {"Usage: ", usage_end("6: 12/8/11")}, .exact = false},
        {.what = "spiralmerge with options only", .program = spiralmerge, .args = {"-O", "-B"},
         .err = {"Usage: ", usage_end("6: 12/8/11")}, .exact = false},
        {.what = "onefsplit without words", .program = onefsplit, .args = {},
         .err = {"Usage: ", usage_end("2: 5/22/12")}, .exact = false},
        {.what = "an option without its value", .program = phasecorr,
         .args = {"-O", "-O", "-O", "-O", "-O", "-O", "-N"}, .err = {}, .out = turkey},

        // ---- Words that are no numbers read as 0, refused only where 0 is ----
        {.what = "phasecorr nframes 'many'",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out", "rec.phys", "many"),
         .err = {"Number of frames 0 is not supported: it must be 6 to 5000\n"}},
        {.what = "phasecorr mode 'all' is mode 0: the output is the input",
         .program = phasecorr, .args = phasecorr_words({"-O"}, "in.img", "out", "rec.phys", "12", "all"),
         .status = 0, .err = {}, .done = true, .outputs = {"out"},
         .check = [](const Workspace& ws) {
             // Mode 0 corrects nothing, so the output stack must be byte for byte the input stack.
             EXPECT_EQ(testing_support::read_file(ws.at("out")), testing_support::read_file(ws.at("in.img")));
         }},
        {.what = "physregr time/frm(s) 'fast'",
         .program = physregr, .args = physregr_words({}, "in.img", "out", "rec.phys", "fast"),
         .err = {"Time per frame 0 s is not supported: it must be at least 0.001 s\n"}},
        {.what = "spiralmerge nslc 'two'",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "out", "two"),
         .err = {"nslc must be at least 1 (got 0)\n"}},
        {.what = "spiralmerge mode 'avg' is the weighted average",
         .program = spiralmerge, .args = spiralmerge_words({"-O", "-m", "avg"}, "in.img", "out"),
         .status = 0, .err = {}, .done = true, .outputs = {"out"}},
        {.what = "onefsplit nfr2do 'all' is no frame",
         .program = onefsplit, .args = onefsplit_words({"-f", "all"}, "out"), .status = 0, .err = {}, .done = true},
        {.what = "onefsplit npix 'x'",
         .program = onefsplit, .args = onefsplit_words({}, "out", "in.img", "x"),
         .err = {"npix must be 1 to 32767 (got 0)\n"}},
        {.what = "nifticonv nfr2do 'x'",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img", "-f", "x"}, "E", "out"),
         .err = {"nfr2do = 0 is outside 1..12\n"}, .out = "nslc = 2  nframes = 12  npix = 8"},

        // ---- A mistyped frame count costs no more than the stack holds ----
        {.what = "onefsplit nframes mistyped as 2000000000",
         .program = onefsplit, .args = {"in.img", "out", "2", "2000000000", "8"},
         .err = {"Can't read image_file isl, ifr= 1  25\n"}, .out = "slice 1\n", .outputs = {"out.*"}},
        {.what = "spiralmerge nframes mistyped as 1000000000",
         .program = spiralmerge, .args = {"-N", "8", "in", "out", "1000000000", "2"},
         .err = {"Can't open image_file in.1000000001!\n"}, .out = "file: in.001   "},

        // ---- No output is ever a file the run reads, nor another of its outputs ----
        {.what = "phasecorr outfile and physfile words swapped",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "rec.phys", "out"),
         .err = {"U Turkey...: No such file or directory\n"}, .out = "error opening phys file= out\n"},
        {.what = "phasecorr words swapped over an earlier output",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "rec.phys", "out"),
         .fault = copy("in.img", "out"), .err = {"Can't use phys file out: "}, .exact = false},
        {.what = "phasecorr output is a link to the recording",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "res"), .fault = link("res", "rec.phys"),
         .err = {"Refused: the output stack res is the same file as the physiological recording rec.phys; nothing was "
                 "written\n"}},
        {.what = "phasecorr output is the coefficient file",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "./in.img.retcof"),
         .err = {"Refused: the coefficient file in.img.retcof is the same file as the output stack ./in.img.retcof; "
                 "nothing was written\n"}},
        {.what = "phasecorr per-image output that is partly the input",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = link("out.005", "in.005"),
         .err = {"Refused: the output image out.005 is the same file as the input image in.005, but the output image "
                 "out.001 is not the same file as the input image in.001; a stack is corrected in place only when "
                 "every output image is its own input image; nothing was written\n"}},
        {.what = "phasecorr per-image output image is the recording",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = link("out.007", "rec.phys"),
         .err = {"Refused: the output image out.007 is the same file as the physiological recording rec.phys; "
                 "nothing was written\n"}},
        {.what = "phasecorr in place with the coefficient file one of the images",
         .program = phasecorr, .args = phasecorr_words({"-C"}, "in", "in"), .fault = link("in.retcof", "in.003"),
         .err = {"Refused: the coefficient file in.retcof is the same file as the output image in.003; nothing was "
                 "written\n"}},
        {.what = "spiralmerge weight file is the output stack",
         .program = spiralmerge, .args = spiralmerge_words({"-O", "-w", "out.img"}, "in.img", "out.img"),
         .err = {"Refused: the weight file out.img is the same file as the output stack out.img; nothing was "
                 "written\n"}},
        {.what = "spiralmerge onefile output is a link to the input",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "res"), .fault = link("res", "in.img"),
         .err = {"Refused: the output stack res is the same file as the input stack in.img; nothing was written\n"}},
        {.what = "spiralmerge per-image output over its input",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "in"),
         .err = {"Refused: the output image in.001 is the same file as the input image in.001; nothing was "
                 "written\n"}},
        {.what = "spiralmerge weight file is an input image",
         .program = spiralmerge, .args = spiralmerge_words({"-w", "./in.002"}, "in", "out"),
         .err = {"Refused: the weight file ./in.002 is the same file as the input image in.002; nothing was "
                 "written\n"}},
        {.what = "onefsplit image is a link to the input",
         .program = onefsplit, .args = onefsplit_words({}, "out"), .fault = link("out.003", "in.img"),
         .err = {"Refused: the output image out.003 is the same file as the input stack in.img; nothing was "
                 "written\n"}},
        {.what = "onefsplit volume is a link to the input",
         .program = onefsplit, .args = onefsplit_words({"-V"}, "out"), .fault = link("out.V002.img", "in.img"),
         .err = {"Refused: the volume file out.V002.img is the same file as the input stack in.img; nothing was "
                 "written\n"}},
        // The last file a run writes is checked like the first: a check that stopped one
        // short would let the run overwrite its input and end with status 0.
        {.what = "phasecorr coefficient file is a link to the input stack",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"),
         .fault = link("in.img.retcof", "in.img"),
         .err = {"Refused: the coefficient file in.img.retcof is the same file as the input stack in.img; nothing "
                 "was written\n"}},
        {.what = "phasecorr last per-image output is a link to the first input image",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = link("out.024", "in.001"),
         .err = {"Refused: the output image out.024 is the same file as the input image in.001; nothing was "
                 "written\n"}},
        {.what = "phasecorr last per-image output is its own input image, the others are not",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .fault = link("out.024", "in.024"),
         .err = {"Refused: the output image out.024 is the same file as the input image in.024, but the output image "
                 "out.001 is not the same file as the input image in.001; a stack is corrected in place only when "
                 "every output image is its own input image; nothing was written\n"}},
        {.what = "onefsplit last image is a link to the input",
         .program = onefsplit, .args = onefsplit_words({}, "out"), .fault = link("out.024", "in.img"),
         .err = {"Refused: the output image out.024 is the same file as the input stack in.img; nothing was "
                 "written\n"}},
        {.what = "onefsplit last volume is a link to the input",
         .program = onefsplit, .args = onefsplit_words({"-V"}, "out"), .fault = link("out.V012.img", "in.img"),
         .err = {"Refused: the volume file out.V012.img is the same file as the input stack in.img; nothing was "
                 "written\n"}},
        {.what = "spiralmerge weight file is a link to the input stack",
         .program = spiralmerge, .args = spiralmerge_words({"-O", "-w", "w"}, "in.img", "out"),
         .fault = link("w", "in.img"),
         .err = {"Refused: the weight file w is the same file as the input stack in.img; nothing was written\n"}},
        {.what = "spiralmerge last per-image output is a link to the last input image",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"), .fault = link("out.012", "in.024"),
         .err = {"Refused: the output image out.012 is the same file as the input image in.024; nothing was "
                 "written\n"}},
        {.what = "nifticonv output is a link to the image file",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .fault = link("out.nii", "in.img"),
         .err = {"Output file out.nii is the input image file in.img; refusing to overwrite it\n"}},
        {.what = "nifticonv output is the image file itself",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img.nii"}, "E", "in.img"),
         .fault = copy("in.img", "in.img.nii"),
         .err = {"Output file in.img.nii is the input image file in.img.nii; refusing to overwrite it\n"}},
        {.what = "nifticonv output is a link to the Efile",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .fault = link("out.nii", "E"),
         .err = {"Output file out.nii is the Efile E; refusing to overwrite it\n"}},
    };
    // Each row runs in its own workspace with the default 8 x 8 images and per-image files.
    for (const auto& row : rows) check_row(row);
}

// The refusal is injected through the file system, so these rows run for every user
// (permissions stop no reads for the superuser).
TEST(Faults, UnreadableInputsEndTheRun) {
    // Run in process through FaultFiles: each denied name fails at its open, whoever runs the
    // test.
    const Row rows[] = {
        {.what = "phasecorr unreadable onefile input",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"), .unreadable = "in.img",
         .err = {"Can't open input file in.img!\n"}},
        {.what = "phasecorr unreadable recording",
         .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"), .unreadable = "rec.phys",
         .err = {"U Turkey...: Permission denied\n"}, .out = "error opening phys file= rec.phys\n"},
        {.what = "phasecorr unreadable per-image input",
         .program = phasecorr, .args = phasecorr_words({}, "in", "out"), .unreadable = "in.005",
         .err = {"Can't open image_file in.005!\n"}},
        {.what = "physregr unreadable input",
         .program = physregr, .args = physregr_words({}, "in.img", "out"), .unreadable = "in.img",
         .err = {"Can't open input file in.img!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr unreadable recording",
         .program = physregr, .args = physregr_words({}, "in.img", "out"), .unreadable = "rec.phys",
         .err = {"U Turkey...: Permission denied\n"}, .out = "error opening phys file= rec.phys\n"},
        {.what = "spiralmerge unreadable onefile input",
         .program = spiralmerge, .args = spiralmerge_words({"-O"}, "in.img", "out"), .unreadable = "in.img",
         .err = {"Can't open input file in.img!\n"}},
        {.what = "spiralmerge unreadable per-image input",
         .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"), .unreadable = "in.003",
         .err = {"Can't open image_file in.003!\n"}},
        {.what = "nifticonv unreadable Efile",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .unreadable = "E",
         .err = {"Can't open Efile E!\nPermission denied\n"}},
        {.what = "nifticonv unreadable image file",
         .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"), .unreadable = "in.img",
         .err = {"Can't open input file in.img!\nPermission denied\n"}},
        {.what = "onefsplit unreadable input",
         .program = onefsplit, .args = onefsplit_words({}, "out"), .unreadable = "in.img",
         .err = {"Can't open input file in.img!\n"}},

    };
    // Same checks as the other tables, with reads of row.unreadable denied.
    for (const auto& row : rows) check_row(row);
}

// Unless told otherwise, AddressSanitizer reports an impossible allocation itself instead
// of failing it.
bool sanitizer_reports_allocations() {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, impossible allocations fail and return null only when ASAN_OPTIONS
    // asks for it; without the option, or with no ASAN_OPTIONS at all, the run would end in a
    // sanitizer report.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return !asan || !std::strstr(asan, "allocator_may_return_null=1");
#else
    // Without AddressSanitizer the allocator fails such requests itself, so the tests run.
    return false;
#endif
}

// Stores too large for any memory end the run with a message, before any file is created.
TEST(Faults, StoresTooLargeForMemoryAreRefused) {
    // 2147483647 * 32767 * 32767 = 2305702272799145983 samples, the count the message must print;
    // no in.img content matters, since the refusal is the only expected output.
    if (sanitizer_reports_allocations()) GTEST_SKIP() << "AddressSanitizer runs without allocator_may_return_null=1";
    // 2^31 - 1 sagittal slices of 32767 x 32767: more samples than any address space.
    check_row({.what = "onefsplit volume of 2^61 samples",
               .program = onefsplit, .args = {"-V", "-o", "1", "in.img", "out", "2147483647", "1", "32767"},
               .err = {"Cannot allocate memory for the input images (2305702272799145983 elements)\n"}});
}

// 21 TB: refused by the system unless it is set to promise any amount of memory, where the
// store would be filled until the machine runs out.
TEST(Faults, StoreLargerThanTheSystemGrantsIsRefused) {
    if (sanitizer_reports_allocations()) GTEST_SKIP() << "AddressSanitizer runs without allocator_may_return_null=1";
    // Linux's overcommit policy; 1 means every allocation is granted.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    // Starts at 1, so a system without this file skips the test just as one with policy 1 does.
    int policy = 1;
    if (!(overcommit >> policy) || policy == 1) GTEST_SKIP() << "the system promises any amount of memory";
    // 5000 frames, the largest count phasecorr accepts, times 32767 * 32767 gives 5368381445000
    // elements for one slice. The 8 x 8 in.img is never read, since the refusal is the only
    // expected output.
    check_row({.what = "phasecorr slice of 5000 frames of 32767 x 32767",
               .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out", "rec.phys", "5000", "3", 32767),
               .err = {"Cannot allocate memory for the slice's series store (5368381445000 elements)\n"}});
}

// A run that could not read or write everything ends with status 1 after "Done!", its last
// line saying what failed; the same run without the fault ends with status 0.
TEST(Faults, IncompleteRunsEndWithStatusOne) {
    // One incomplete-run case; args takes npix so the same command line fits both stack sizes.
    struct Case {
        const char* what;
        const char* program;
        std::function<Words(int npix)> args;
        std::string broken;  // on a full disk, or cut short when `truncate`
        // When true, the broken file is cut to 22.5 images; otherwise it is put on a full disk
        // from its first byte.
        bool truncate;
        Words err;           // pieces of standard error with the fault
    };
    // The coefficient case expects the summary without its newline, followed by "; writes to
    // in.img.retcof failed\n".
    const Case cases[] = {
        {"phasecorr onefile output", phasecorr,
         [](int n) { return phasecorr_words({"-O"}, "in.img", "out", "rec.phys", "12", "3", n); }, "out", false,
         {"Can't write image 1\n", "Can't write image 24\n", summary(0, 24)}},
        {"phasecorr coefficient file", phasecorr,
         [](int n) { return phasecorr_words({"-O", "-C"}, "in.img", "out", "rec.phys", "12", "3", n); },
         "in.img.retcof", false,
         {"Can't write coeff file in.img.retcof: " + no_space + "\n",
          summary(0, 0).substr(0, summary(0, 0).size() - 1) + "; writes to in.img.retcof failed\n"}},
        {"physregr onefile output", physregr, [](int n) { return physregr_words({}, "in.img", "out", "rec.phys", "1", n); },
         "out", false, {"Can't write image 1\n", "Can't write image 24\n", summary(0, 24)}},
        {"physregr beta map", physregr, [](int n) { return physregr_words({"-b"}, "in.img", "out", "rec.phys", "1", n); },
         "out01.betr", false, {"Can't write image_file\n", summary(0, 1)}},
        {"spiralmerge weight file", spiralmerge,
         [](int n) { return spiralmerge_words({"-O", "-w", "w.img"}, "in.img", "out", "2", n); }, "w.img", false,
         {"Can't write wt file\nw.img: " + no_space + "\n", "; writes to w.img failed\n"}},
        {"phasecorr truncated input", phasecorr,
         [](int n) { return phasecorr_words({"-O"}, "in.img", "out", "rec.phys", "12", "3", n); }, "in.img", true,
         {"Can't read image 23!\nCan't read image 24!\n", summary(2, 0)}},
        {"physregr truncated input", physregr, [](int n) { return physregr_words({}, "in.img", "out", "rec.phys", "1", n); },
         "in.img", true, {"Can't read image 23!\nCan't read image 24!\n", summary(2, 0)}},
    };
    for (const auto& c : cases) {
        // Every case runs for both image sizes, each time in a fresh workspace.
        for (int npix : {8, 256}) {
            SCOPED_TRACE(std::string(c.what) + ", npix " + std::to_string(npix));
            // Bytes per image: 128 for npix 8 and 131072 for npix 256.
            const std::uintmax_t nbpi = 2u * static_cast<std::uintmax_t>(npix) * static_cast<std::uintmax_t>(npix);
            // Only the onefile stack is written, since every case reads in.img.
            Workspace ws(npix, false);
            // The clean run must end with status 0 and an empty standard error, so the status 1
            // below comes from the fault alone.
            const RunResult clean = ws.run(c.program, c.args(npix));
            EXPECT_EQ(clean.status, 0) << clean.err;
            EXPECT_EQ(clean.err, "");
            // Every case writes "out" on its clean run; it is kept to compare with the truncated
            // runs.
            const std::string good = testing_support::read_file(ws.at("out"));

            RunResult r;
            if (c.truncate) {
                // 22.5 images, for example 22 * 128 + 64 = 2880 bytes for npix 8: image 23 is
                // short and image 24 missing, as the expected messages say.
                fs::resize_file(ws.at(c.broken), 22 * nbpi + nbpi / 2);
                r = ws.run(c.program, c.args(npix));
            } else {
                FaultFiles files;
                files.full_disk(ws.at(c.broken), 0);
                // Runs on the same workspace as the clean run, so the faulted run writes over the
                // clean run's outputs.
                r = run_here(ws, c.program, c.args(npix), files);
            }
            EXPECT_EQ(r.status, 1);
            expect_pieces(r.err, c.err, false);
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
            // The start of the last line is the character after the newline that comes before the
            // final one; size - 2 skips the trailing newline. If standard error has only one line,
            // rfind gives npos and npos + 1 wraps to 0, which still matches.
            EXPECT_TRUE(r.err.size() > 1 && r.err.rfind("Run incomplete: ") == r.err.rfind('\n', r.err.size() - 2) + 1)
                << "the summary is the last line:\n" << r.err;
            // Standard output must end with "Done!" on its own line, followed by an empty line:
            // the run went on to its end despite the fault.
            EXPECT_TRUE(r.out.size() >= 8 && r.out.compare(r.out.size() - 8, 8, "\nDone!\n\n") == 0) << r.out;
            if (c.truncate) {
                // The images of the intact slice are corrected as before.
                const std::string out = testing_support::read_file(ws.at("out"));
                // The first nframes images of the stack, 12 * 128 = 1536 bytes for npix 8, are the
                // slice the cut does not reach.
                const std::size_t slice = static_cast<std::size_t>(nframes * nbpi);
                // The output keeps its full size even from a short input; ASSERT ends the whole
                // test here instead of comparing stacks of different sizes.
                ASSERT_EQ(out.size(), good.size());
                EXPECT_EQ(out.compare(0, slice, good, 0, slice), 0);
            }
        }
    }
}

// A name the system cannot look up is a file that cannot be opened, for every file a
// program reads or writes: a link that points to itself, and a component longer than any
// file name may be (no exception may escape, no signal end the run).
TEST(Faults, NamesThatCannotBeLookedUpAreFilesThatCannotBeOpened) {
    // 300 characters is beyond the 255-byte name limit of common Linux file systems, so any path
    // with it as a component is refused at lookup.
    const std::string L(300, 'x');
    // The system's texts for ELOOP and ENAMETOOLONG, printed after the "U Turkey..." prefix for
    // the recording and the physregr series files.
    const std::string loops = "U Turkey...: Too many levels of symbolic links\n";
    const std::string too_long = "U Turkey...: File name too long\n";
    // In place of the file the fixture may have there.
    auto self_loop = [](const std::string& name) -> Fault {
        return [=](const Workspace& ws) {
            fs::remove(ws.at(name));
            // The target is the link's own bare name, so resolving it leads back to itself until
            // the system gives up with ELOOP.
            fs::create_symlink(name, ws.at(name));
        };
    };
    // "loop" is a name no fixture has, so the remove in self_loop has nothing to delete there.
    const Fault loop = self_loop("loop");
    // Names made with L are never created, so those rows need no fault; the lookup of the long
    // name is fault enough.
    const Row rows[] = {
        // physregr: the series file exists before the input stack is opened.
        {.what = "physregr input stack", .program = physregr, .args = physregr_words({}, "loop", "out"),
         .fault = loop, .err = {"Can't open input file loop!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr input stack, long", .program = physregr, .args = physregr_words({}, L, "out"),
         .err = {"Can't open input file " + L + "!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr output stack", .program = physregr, .args = physregr_words({}, "in.img", "loop"),
         .fault = loop, .err = {"Can't open output file loop!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr output stack in a loop", .program = physregr, .args = physregr_words({}, "in.img", "loop/out"),
         .fault = loop, .err = {"Can't open output file loop/out!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr output stack, long", .program = physregr, .args = physregr_words({}, "in.img", L + "/out"),
         .err = {"Can't open output file " + L + "/out!\n"}, .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr recording", .program = physregr, .args = physregr_words({}, "in.img", "out", "loop"),
         .fault = loop, .err = {loops}, .out = "error opening phys file= loop\n"},
        {.what = "physregr recording, long", .program = physregr, .args = physregr_words({}, "in.img", "out", L),
         .err = {too_long}, .out = "error opening phys file= " + L + "\n"},
        {.what = "physregr series file", .program = physregr, .args = physregr_words({}, "in.img", "out"),
         .fault = self_loop("rec.phys.rvhr"), .err = {loops},
         .out = "error opening rvhr outfile= rec.phys.rvhr\n"},
        {.what = "physregr regressor file", .program = physregr, .args = physregr_words({"-e"}, "in.img", "out"),
         .fault = self_loop("rec.phys.rvhrx"), .err = {loops},
         .out = "error opening rvhrx outfile= rec.phys.rvhrx\n", .outputs = {"rec.phys.rvhr"}},
        {.what = "physregr beta map", .program = physregr, .args = physregr_words({"-b"}, "in.img", "out"),
         .fault = self_loop("out01.betr"), .err = {"Can't open image_file out01.betr!\n"},
         .outputs = {"rec.phys.rvhr", "rec.phys.rvhrx", "out"}},

        {.what = "phasecorr onefile input", .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "loop", "out"),
         .fault = loop, .err = {"Can't open input file loop!\n"}},
        {.what = "phasecorr onefile input, long", .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, L, "out"),
         .err = {"Can't open input file " + L + "!\n"}},
        {.what = "phasecorr onefile output", .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "loop"),
         .fault = loop, .err = {"Can't open output file loop!\n"}},
        {.what = "phasecorr onefile output, long", .program = phasecorr,
         .args = phasecorr_words({"-O", "-C"}, "in.img", L), .err = {"Can't open output file " + L + "!\n"}},
        {.what = "phasecorr recording", .program = phasecorr, .args = phasecorr_words({"-O"}, "in.img", "out", "loop"),
         .fault = loop, .err = {loops}, .out = "error opening phys file= loop\n", .outputs = {"out"}},
        {.what = "phasecorr recording, long", .program = phasecorr, .args = phasecorr_words({"-O"}, "in.img", "out", L),
         .err = {too_long}, .out = "error opening phys file= " + L + "\n", .outputs = {"out"}},
        {.what = "phasecorr coefficient file", .program = phasecorr, .args = phasecorr_words({"-O", "-C"}, "in.img", "out"),
         .fault = self_loop("in.img.retcof"), .err = {"Can't open coeff file in.img.retcof!\n"},
         .outputs = {"out"}},
        {.what = "phasecorr per-image input", .program = phasecorr, .args = phasecorr_words({}, "in", "out"),
         .fault = self_loop("in.005"), .err = {"Can't open image_file in.005!\n"}},
        {.what = "phasecorr per-image input, long", .program = phasecorr, .args = phasecorr_words({}, L, "out"),
         .err = {"Can't open image_file " + L + ".001!\n"}},
        {.what = "phasecorr per-image output", .program = phasecorr, .args = phasecorr_words({}, "in", "out"),
         .fault = self_loop("out.003"), .err = {"Can't open image_file out.003!\n"}, .outputs = {"out.*"}},
        {.what = "phasecorr per-image output, long", .program = phasecorr, .args = phasecorr_words({}, "in", L),
         .err = {"Can't open image_file " + L + ".001!\n"}},

        {.what = "nifticonv Efile", .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "loop", "out"),
         .fault = loop, .err = {"Can't open Efile loop!\nToo many levels of symbolic links\n"}},
        {.what = "nifticonv Efile, long", .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, L, "out"),
         .err = {"Can't open Efile " + L + "!\nFile name too long\n"}},
        {.what = "nifticonv image file", .program = nifticonv, .args = nifticonv_words({"-I", "loop"}, "E", "out"),
         .fault = loop, .err = {"Can't open input file loop!\nToo many levels of symbolic links\n"}},
        {.what = "nifticonv image file, long", .program = nifticonv, .args = nifticonv_words({"-I", L}, "E", "out"),
         .err = {"Can't open input file " + L + "!\nFile name too long\n"}},
        {.what = "nifticonv output", .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", "out"),
         .fault = self_loop("out.nii"), .err = {"Can't open output file out.nii!\nToo many levels of symbolic links\n"}},
        {.what = "nifticonv output, long", .program = nifticonv, .args = nifticonv_words({"-I", "in.img"}, "E", L),
         .err = {"Can't open output file " + L + ".nii!\nFile name too long\n"}},

        {.what = "spiralmerge onefile input", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", "w"}, "loop", "out"), .fault = loop,
         .err = {"Can't open input file loop!\n"}},
        {.what = "spiralmerge onefile input, long", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", "w"}, L, "out"), .err = {"Can't open input file " + L + "!\n"}},
        {.what = "spiralmerge onefile output", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", "w"}, "in.img", "loop"), .fault = loop,
         .err = {"Can't open output file loop!\n"}},
        {.what = "spiralmerge onefile output, long", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", "w"}, "in.img", L), .err = {"Can't open output file " + L + "!\n"}},
        {.what = "spiralmerge weight file", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", "loop"}, "in.img", "out"), .fault = loop,
         .err = {"Can't open wt file loop!\n"}, .outputs = {"out"}},
        {.what = "spiralmerge weight file, long", .program = spiralmerge,
         .args = spiralmerge_words({"-O", "-w", L}, "in.img", "out"), .err = {"Can't open wt file " + L + "!\n"},
         .outputs = {"out"}},
        {.what = "spiralmerge per-image input", .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"),
         .fault = self_loop("in.003"), .err = {"Can't open image_file in.003!\n"}},
        {.what = "spiralmerge per-image input, long", .program = spiralmerge, .args = spiralmerge_words({}, L, "out"),
         .err = {"Can't open image_file " + L + ".001!\n"}},
        {.what = "spiralmerge per-image output", .program = spiralmerge, .args = spiralmerge_words({}, "in", "out"),
         .fault = self_loop("out.002"), .err = {"Can't open image_file out.002!\n"}, .outputs = {"out.*"}},
        {.what = "spiralmerge per-image output, long", .program = spiralmerge, .args = spiralmerge_words({}, "in", L),
         .err = {"Can't open image_file " + L + ".001!\n"}},

        {.what = "onefsplit input", .program = onefsplit, .args = onefsplit_words({}, "out", "loop"), .fault = loop,
         .err = {"Can't open input file loop!\n"}},
        {.what = "onefsplit input, long", .program = onefsplit, .args = onefsplit_words({}, "out", L),
         .err = {"Can't open input file " + L + "!\n"}},
        {.what = "onefsplit image", .program = onefsplit, .args = onefsplit_words({}, "out"),
         .fault = self_loop("out.003"), .err = {"Can't open output file out.003!\n"}, .outputs = {"out.*"}},
        {.what = "onefsplit image, long", .program = onefsplit, .args = onefsplit_words({}, L),
         .err = {"Can't open output file " + L + ".001!\n"}},
        {.what = "onefsplit image in a long folder", .program = onefsplit, .args = onefsplit_words({}, L + "/out"),
         .err = {"Can't open output file " + L + "/out.001!\n"}},
        {.what = "onefsplit volume", .program = onefsplit, .args = onefsplit_words({"-V"}, "out"),
         .fault = self_loop("out.V002.img"), .err = {"Can't open output file out.V002.img!\n"},
         .outputs = {"out.*"}},
        {.what = "onefsplit volume, long", .program = onefsplit, .args = onefsplit_words({"-V"}, L),
         .err = {"Can't open output file " + L + ".V001.img!\n"}},
    };
    // Default workspace for every row; the loops and long names are the only faults.
    for (const auto& row : rows) check_row(row);
}

// With no words at all (Linux turns that into one empty word) every program shows its own
// name where the usage text has the name it was started by.
TEST(Faults, UsageWithoutAnyWordNamesTheProgramItself) {
    // Built path and the name each program must show in its usage text.
    const struct {
        const char* path;
        const char* name;
    } programs[] = {
        {PROGRAM_PHYSREGR_A, "physregr-a"}, {PROGRAM_PHYSREGR_B, "physregr-b"}, {PROGRAM_PHASECORR_A, "phasecorr-a"},
        {PROGRAM_PHASECORR_B, "phasecorr-b"}, {nifticonv, "nifticonv"}, {spiralmerge, "spiralmerge"},
        {onefsplit, "onefsplit"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        // argv[0] is set to "./typed-name" and no other word is given, so the program prints its
        // usage under that name.
        const RunResult typed = testing_support::run_program(p.path, {"./typed-name"});
        ASSERT_EQ(typed.status, 1);
        // The expected text is this run's standard error, with only the name changed below.
        std::string want = typed.err;
        const std::size_t at = want.find("Usage: ./typed-name ");
        ASSERT_NE(at, std::string::npos) << want;
        // at + 7 is just past "Usage: ", so only the typed name in the usage line is replaced by
        // the program's own name; the rest of the text must match exactly.
        want.replace(at + 7, std::string("./typed-name").size(), p.name);
        // Both an empty argv and a single empty word must give the same usage text with the
        // program's own name.
        for (const auto& argv : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
            const RunResult r = testing_support::run_program(p.path, argv);
            // Standard output stays empty: the usage text goes only to standard error.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, want);
        }
    }
}

}  // namespace
