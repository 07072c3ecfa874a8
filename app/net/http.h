// HTTPS GET through curl, URL encoding and the folder opener.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace orvane::net {

// What every network call needs from the application: built once by the app
// from its state and passed by reference (it is not copied into threads).
struct NetContext {
    std::string user_dir;                         // per-user folder (temporary files); "" means "./"
    const std::atomic<bool>* quitting = nullptr;  // set once when the program closes (may be null)
};

// Fetches url (which must start with "https://") into out.
// Per attempt, unless *cancel or *quitting is set, runs
//   curl -q -s -L -f --proto =https --proto-redir =https --max-time <max_time_s>
//        -A Orvane-desktop [--globoff] [--cacert <test CA>] -o <temporary file> <url>
// The temporary file ("http_<pid>_<counter>_<thread hash>.tmp" in the per-user
// folder) is deleted in every case. Success: exit code 0 and at least min_bytes
// bytes. Before attempt n + 1 waits 1.5 * n s in 50 ms steps, giving up as soon
// as cancel or quitting is set. On false, out is empty.
// Typical values (max time s, attempts, min bytes): name resolver 20/1/1,
// catalogue download 40/2/200, VizieR and object-database lookups 15/1/1,
// SkyBoT 25/2/1.
bool http_get(const NetContext& ctx, const std::string& url, std::string& out,
              const std::atomic<bool>* cancel, int max_time_s, int attempts,
              std::size_t min_bytes);

// Every byte that is not an ASCII letter or digit becomes "%XX" (upper-case hex).
std::string url_encode(const std::string& text);

// Shows a folder in the desktop's file manager (xdg-open) on a detached thread.
// *background_threads (may be null) is incremented before the thread starts and
// decremented when it ends; the child is stopped when *quitting is set.
void open_folder(const std::string& path, std::atomic<int>* background_threads,
                 const std::atomic<bool>* quitting);

// Name of the next temporary download file in user_dir (exposed for tests).
std::string http_temp_path(const std::string& user_dir);

}  // namespace orvane::net
