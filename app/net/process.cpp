/*
 * Starts curl or xdg-open with posix_spawnp, without a shell, and polls the child with a
 * non-blocking waitpid every 50 ms until it exits or a cancel or quit flag asks it to stop. The
 * child gets /dev/null for standard input and output, an empty signal mask and default handling
 * for five signals, so signals the parent blocks or ignores do not carry over. Stopping escalates
 * from SIGTERM to SIGKILL after 2 s and then reaps the child. Every failure returns -1, the same
 * value as a cancellation or a death by signal.
 */
#include "net/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace orvane::net {
namespace {

bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load();
}

// Checked before any spawning, so no other program name ever gets to run.
bool allowed_program(const std::string& name) {
    return name == "curl" || name == "xdg-open";
}

// Result of one non-blocking look at the child: still running, or finished
// with this value for run_process.
struct Reap {
    bool done = false;
    int code = -1;
};

// With block false, WNOHANG makes waitpid return at once while the child is still running.
Reap reap(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) {
            Reap out;
            out.done = true;
            // A child killed by a signal has no exit status and is reported as -1.
            out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return out;
        }
        // 0 only comes back under WNOHANG and means the child is still running.
        if (r == 0) return Reap{};
        // An interrupted wait is simply retried.
        if (errno == EINTR) continue;
        // Any other error also ends the wait, with -1.
        return Reap{true, -1};   // ECHILD: somebody else reaped it
    }
}

// SIGTERM, up to 2 s for the child to go, then SIGKILL.
void stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Checks every 5 ms whether the child has gone after SIGTERM.
    while (std::chrono::steady_clock::now() < deadline) {
        if (reap(pid, false).done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // A blocking wait after SIGKILL makes sure the child is reaped before returning.
    reap(pid, true);
}

}  // namespace

int run_process(const std::vector<std::string>& args, const std::atomic<bool>* cancel,
                const std::atomic<bool>* quitting) {
    if (args.empty() || !allowed_program(args[0])) return -1;

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // posix_spawnp takes char* const*; the pointers stay valid because args outlives the spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument vector must end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 2 is not redirected, so the child writes its errors to this program's standard
    // error.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The program's own descriptors (window, sockets, files) stay with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // An empty mask is set so the child starts with no signals blocked.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and default settings above would not be applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    // Both objects are destroyed right after the spawn, whether it succeeded or not.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0 || pid <= 0) return -1;

    for (;;) {
        // Checked before each poll, so a cancel takes effect within about 50 ms plus the stop
        // time.
        if (is_set(cancel) || is_set(quitting)) {
            stop_child(pid);
            return -1;
        }
        Reap r = reap(pid, false);
        // A finished child returns its exit code, or -1 for a death by signal.
        if (r.done) return r.code;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace orvane::net
