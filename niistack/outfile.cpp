/*
 * OutFile writes to an AtomicFile, which keeps its bytes under a temporary name until commit; with
 * gzip, a GzipBlockWriter sits in front and hands its compressed output to the file through a
 * callback. Every write goes through the compressor when there is one. The first compressor
 * failure is kept with the path in gz_error_. A caller writes, then finishes, then commits;
 * commit_together finishes every file before it commits any.
 */
#include "outfile.h"

namespace fmri::niistack {

std::unique_ptr<OutFile> OutFile::create(FileSystem& fs, const std::string& path, bool gzip, std::string& error,
                                         GzipBlockSettings settings) {
    auto file = AtomicFile::create(fs, path, error);
    if (!file) return nullptr;
    std::unique_ptr<OutFile> f(new OutFile(std::move(file)));
    if (gzip) {
        AtomicFile* sink = f->file_.get();
        // The raw pointer stays valid because gz_ is declared after file_ and so is destroyed
        // first.
        f->gz_ = std::make_unique<GzipBlockWriter>(
            [sink](const void* data, std::size_t n) { return sink->write(data, n); }, settings);
        if (!f->gz_->error().empty()) {
            error = f->gz_->error() + " for " + path;
            return nullptr;
        }
    }
    return f;
}

const std::string& OutFile::error() const {
    // The file's own error comes first. Without a compressor it is the only source; otherwise
    // gz_error_ is returned, which may be empty.
    if (!file_->error().empty() || !gz_) return file_->error();
    return gz_error_;
}

bool OutFile::write(const void* data, std::size_t n) {
    if (!gz_) return file_->write(data, n);
    if (gz_->write(data, n)) return true;
    // Only the first compressor message is kept, so a later failure cannot hide the cause.
    if (gz_error_.empty()) gz_error_ = gz_->error() + " (" + path() + ")";
    return false;
}

bool OutFile::write_at(const void* data, std::size_t n, std::int64_t offset) {
    if (gz_) {
        // A gzip stream can only be appended to, so positioned writes are refused.
        if (gz_error_.empty()) gz_error_ = "cannot write a compressed file out of order (" + path() + ")";
        return false;
    }
    return file_->write_at(data, n, offset);
}

bool OutFile::finish() {
    if (gz_) {
        if (!gz_->finish()) {
            if (gz_error_.empty()) gz_error_ = gz_->error() + " (" + path() + ")";
            return false;
        }
    }
    return file_->finish();
}

// The && means a failed finish skips the rename.
bool OutFile::commit() { return finish() && file_->commit(); }

bool commit_together(const std::vector<std::unique_ptr<OutFile>>& files, std::string& error) {
    for (const auto& f : files) {
        if (!f->finish()) {
            error = f->error();
            return false;
        }
    }
    // This second pass runs only once every file has finished.
    for (const auto& f : files) {
        if (!f->commit()) {
            error = f->error();
            return false;
        }
    }
    return true;
}

}  // namespace fmri::niistack
