/*
 * Fetches HTTPS addresses by running curl into a temporary file in the per-user folder, reading it
 * back and deleting it, retrying with a cancellable back-off. It also percent-encodes text and
 * opens folders on a detached thread. Temporary names combine the pid, a process-wide atomic
 * counter and a hash of the thread id, so concurrent downloads never share a file. Cancellation is
 * checked before each attempt, inside run_process while curl runs, and every 50 ms of the wait
 * between attempts.
 */
#include "net/http.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/hosts.h"
#include "net/process.h"

namespace orvane::net {
namespace {

// Shared by every thread; fetch_add hands each call a distinct number.
std::atomic<unsigned long long> g_temp_counter{0};

bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load();
}

// Either flag may be null; a null flag counts as not set.
bool stopped(const std::atomic<bool>* cancel, const std::atomic<bool>* quitting) {
    return is_set(cancel) || is_set(quitting);
}

// Only plain HTTPS addresses reach curl, and nothing in them that curl or the
// server could read as a second token.
bool acceptable_url(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0 || url.size() == scheme.size()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file in binary; an empty file still succeeds with an empty string.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::string http_temp_path(const std::string& user_dir) {
    std::string dir = user_dir.empty() ? std::string("./") : user_dir;
    // dir cannot be empty here, so back() is valid.
    if (dir.back() != '/') dir += '/';
    unsigned long long n = g_temp_counter.fetch_add(1);
    std::size_t thread_hash = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return dir + "http_" + std::to_string(static_cast<long long>(getpid())) + "_" +
           std::to_string(n) + "_" + std::to_string(thread_hash) + ".tmp";
}

bool http_get(const NetContext& ctx, const std::string& url, std::string& out,
              const std::atomic<bool>* cancel, int max_time_s, int attempts,
              std::size_t min_bytes) {
    // Clearing first makes every false return leave out empty.
    out.clear();
    if (!acceptable_url(url)) return false;
    // Zero or negative attempts still make one attempt.
    if (attempts < 1) attempts = 1;
    // Read once and reused for every attempt.
    const std::string ca_file = curl_ca_file();

    for (int n = 1; n <= attempts; ++n) {
        if (stopped(cancel, ctx.quitting)) return false;

        // A fresh name per attempt, so a retry never reads a previous attempt's file.
        const std::string tmp = http_temp_path(ctx.user_dir);
        std::vector<std::string> args = {
            "curl", "-q", "-s", "-L", "-f",
            "--proto", "=https", "--proto-redir", "=https",
            "--max-time", std::to_string(max_time_s),
            "-A", "Orvane-desktop",
            "--globoff"};
        if (!ca_file.empty()) {
            args.push_back("--cacert");
            args.push_back(ca_file);
        }
        args.push_back("-o");
        args.push_back(tmp);
        args.push_back(url);

        int code = run_process(args, cancel, ctx.quitting);
        std::string body;
        // A non-zero exit (an HTTP error under -f, or -1 after cancellation) skips reading the
        // file.
        bool have_body = code == 0 && read_file(tmp, body);
        // Removed whatever happened; a failure to remove is ignored.
        std::remove(tmp.c_str());
        // With min_bytes 200, a 150-byte answer counts as a failure and goes on to the next
        // attempt.
        if (have_body && body.size() >= min_bytes) {
            out.swap(body);
            return true;
        }

        // No wait follows the last attempt; after attempt 1 the wait is 30 steps (1.5 s), after
        // attempt 2 it is 60 steps (3 s).
        if (n < attempts) {
            // 1.5 * n seconds in 50 ms steps.
            for (int step = 0; step < 30 * n; ++step) {
                if (stopped(cancel, ctx.quitting)) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    return false;
}

std::string url_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // Even '-', '.', '_' and '~' are encoded, so "M 31" becomes "M%2031".
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble then low nibble; byte 0xE9 becomes "%E9".
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

void open_folder(const std::string& path, std::atomic<int>* background_threads,
                 const std::atomic<bool>* quitting) {
    // A folder name that begins with '-' must not read as an option.
    std::string target = (!path.empty() && path[0] == '-') ? "./" + path : path;
    // Incremented before the thread exists, so a reader of the counter sees the opener while it is
    // still starting.
    if (background_threads) background_threads->fetch_add(1);
    try {
        // target is captured by value because the detached thread outlives this call.
        std::thread([target, background_threads, quitting] {
            // No cancel flag is passed, so only quitting can stop xdg-open early.
            run_process({"xdg-open", target}, nullptr, quitting);
            if (background_threads) background_threads->fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // If the thread cannot be created, the increment is undone so the counter stays balanced.
        if (background_threads) background_threads->fetch_sub(1);
    }
}

}  // namespace orvane::net
