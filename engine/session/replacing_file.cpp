/*
 * Writes a file through a temporary sibling, which replaces the target by a rename only after
 * every byte is written and the file is closed. The constructor creates the temporary file, and
 * write or the caller's own writing through stream() fills it. commit then flushes, closes and
 * renames. The first failure is kept in error_, and every later step returns false. The destructor
 * closes and removes an uncommitted temporary file.
 */
#include "session/replacing_file.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code, const char* fallback) {
    return code != 0 ? std::error_code(code, std::generic_category()).message() : fallback;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
    const fs::path path(target);
    if (target.empty() || path.filename().empty()) {
        error_ = "no file name";
        return;
    }
    std::random_device entropy;
    // Up to eight random names are tried. The "x" mode makes fopen fail rather than open an
    // existing file, and any error other than EEXIST ends the attempts at once.
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".orvane-%08x%08x.tmp", static_cast<unsigned>(entropy()),
                      static_cast<unsigned>(entropy()));
        temp_ = (path.parent_path() / name).string();
        errno = 0;
        file_ = std::fopen(temp_.c_str(), "wbx");
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) {
        fail_from_errno("cannot create a file there");
        // Clearing the name stops the destructor from removing a file this object never created.
        temp_.clear();
    }
}

ReplacingFile::~ReplacingFile() {
    if (file_) std::fclose(file_);
    if (!committed_ && !temp_.empty()) {
        std::error_code ec;
        fs::remove(temp_, ec);
    }
}

void ReplacingFile::fail_from_errno(const char* fallback) {
    if (error_.empty()) error_ = errno_text(errno, fallback);
}

bool ReplacingFile::write(std::string_view bytes) {
    if (!ok() || !file_) return false;
    // errno is reset before each step so that a value left by earlier calls is not reported as
    // this step's reason.
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail_from_errno("write failed");
    return ok();
}

bool ReplacingFile::finish() {
    if (!file_) return ok();
    errno = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail_from_errno("write failed");
    errno = 0;
    const int closed = std::fclose(file_);
    // Set to null even when fclose failed, so the destructor never closes the stream a second
    // time.
    file_ = nullptr;
    if (closed != 0) fail_from_errno("write failed");
    return ok();
}

bool ReplacingFile::commit() {
    if (committed_) return true;
    if (!finish()) return false;
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) {
        error_ = ec.message();
        return false;
    }
    committed_ = true;
    return true;
}

bool write_replacing(const std::string& path, const std::function<bool(std::FILE*)>& fill,
                     std::string* error) {
    ReplacingFile file(path);
    if (file.ok()) {
        errno = 0;
        if (!fill(file.stream())) file.fail_from_errno("write failed");
    }
    const bool done = file.ok() && file.commit();
    if (!done && error) *error = file.error();
    return done;
}

}  // namespace orvane
