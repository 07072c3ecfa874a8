// Resource figures for the benchmarks (Linux): this process's resident memory and CPU time,
// and a peer program run to its end with its own CPU time and peak memory.
#pragma once

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace probe {

// Resident-set figures of this process in MB from /proc/self/status ("VmHWM" peak, "VmRSS").
inline double proc_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, k.size(), k) == 0) return std::stod(line.substr(k.size())) / 1024.0;
    return 0.0;
}

// Resets the peak resident size to the current one; false when not possible. Large blocks
// are kept on their own mappings so that freed buffers leave the resident set.
inline bool reset_peak() {
    static const bool fixed = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    (void)fixed;
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// CPU time (user + system) of the calling thread, seconds.
inline double thread_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// CPU time (user + system) of the whole process, all threads, seconds.
inline double process_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// A finished peer program.
struct PeerRun {
    bool started = false;  // false: the program could not be run (not installed)
    int status = -1;       // exit status
    double cpu_seconds = 0.0;
    double peak_mb = 0.0;
};

// Peak resident memory of a running process (VmHWM of /proc/<pid>/status), MB; 0 when
// it cannot be read.
inline double peer_peak_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Runs argv[0] (looked up on the PATH, no shell) in `dir` with its output discarded and
// waits for it. Its peak memory is read from /proc while it runs (the peak that wait4
// reports would include this process's own memory, which the child shares until exec).
inline PeerRun run_peer(const std::vector<std::string>& argv, const std::string& dir) {
    PeerRun out;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return out;
    int status = 0;
    rusage r{};
    for (;;) {
        out.peak_mb = std::max(out.peak_mb, peer_peak_mb(pid));
        const pid_t done = wait4(pid, &status, WNOHANG, &r);
        if (done == pid) break;
        if (done < 0) return out;
        usleep(2000);
    }
    out.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.cpu_seconds = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                      1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    return out;
}

}  // namespace probe
