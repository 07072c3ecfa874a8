// Child processes for the network services: the command-line HTTP tool (curl)
// and the desktop's folder opener (xdg-open). Nothing here goes through a shell.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace orvane::net {

// Runs args[0] (only "curl" or "xdg-open", looked up on the PATH) with args[1..]
// as a plain argument vector: no shell, no quoting, each element reaches the
// program unchanged. Standard input and output are /dev/null.
// The child is polled every 50 ms; when *cancel or *quitting (either may be
// null) becomes true it is sent SIGTERM, waited for at most 2 s, then killed,
// and -1 is returned. Otherwise returns the child's exit code. A program that is
// not allowed, cannot be found or cannot be started, or a child ended by a
// signal, gives -1.
int run_process(const std::vector<std::string>& args,
                const std::atomic<bool>* cancel,
                const std::atomic<bool>* quitting = nullptr);

}  // namespace orvane::net
