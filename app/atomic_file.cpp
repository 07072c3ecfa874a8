/*
 * Writes a whole file safely by putting the text into a uniquely named temporary file beside the
 * target, forcing it to disk and renaming it over the target; any failure removes the temporary
 * and reports why. Platform macros choose the process id, sync and fileno calls for Windows or
 * POSIX.
 */
#include "atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define orvane_getpid _getpid
#define orvane_sync(fd) _commit(fd)
#define orvane_fileno _fileno
#else
#include <unistd.h>
#define orvane_getpid getpid
#define orvane_sync(fd) fsync(fd)
#define orvane_fileno fileno
#endif

namespace fs = std::filesystem;

namespace orvane_app {

bool write_file_atomically(const std::string& path, const std::string& text, std::string* error) {
    static std::atomic<unsigned> counter{0};
    // The process id plus a per-process counter give each writer, here or in another process, its
    // own temporary name.
    std::string tmp = path + ".tmp" + std::to_string(orvane_getpid()) + "_" +
                      std::to_string(counter.fetch_add(1));
    auto fail = [&](const std::string& why) {
        std::error_code ec;
        fs::remove(fs::path(tmp), ec);
        if (error) *error = why;
        return false;
    };
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(std::strerror(errno));
    // The first failure decides the message; a short write on a full disk
    // shows up at the write, the flush, the sync or the close.
    int err = 0;
    auto note = [&err] {
        // If a call failed without setting errno, EIO is used so a message is always produced.
        if (!err) err = errno ? errno : EIO;
    };
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) note();
    if (!err && std::fflush(f) != 0) note();
    if (!err && orvane_sync(orvane_fileno(f)) != 0) note();
    // fclose runs even after an earlier error so the handle is always released.
    if (std::fclose(f) != 0) note();
    if (err) return fail(std::strerror(err));
    std::error_code ec;
    fs::rename(fs::path(tmp), fs::path(path), ec);
    if (ec) return fail(ec.message());
    return true;
}

}  // namespace orvane_app
