// A disk that fills up, for the tests of saving: `body` runs in a child process whose files
// cannot grow past `limit` bytes, so that writes fail (EFBIG, "File too large") where a full
// disk would fail them (ENOSPC), instead of ending the process with SIGXFSZ.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace fixture {

struct LimitedRun {
    bool exited = false;  // the child ended by itself with code 0
    std::string text;     // what body returned
};

// `body` returns a text for the parent (for example the failure it met). Objects that body
// makes are destroyed before the child ends, so their clean-up (removing temporary files)
// happens as in a real run.
template <class Body>
LimitedRun run_with_file_size_limit(rlim_t limit, Body&& body) {
    LimitedRun run;
    int fd[2];
    if (::pipe(fd) != 0) return run;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fd[0]);
        ::close(fd[1]);
        return run;
    }
    if (child == 0) {
        ::close(fd[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        {
            const std::string text = body();
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(fd[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        ::_exit(0);
    }
    ::close(fd[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) run.text.append(buf, static_cast<size_t>(n));
    ::close(fd[0]);
    int status = 0;
    run.exited = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace fixture
