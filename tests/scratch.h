// Scratch folders of one test process.
//
// Every folder lives under one root named after the process id in the system's temporary
// folder (TMPDIR): test processes that run side by side (ctest -j, or two build folders of
// the same sources) never share a file. The first use empties the root (a folder left by a
// crashed process that had the same id), and the end of the process removes it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fixture {

namespace detail {

struct ScratchRoot {
    std::filesystem::path path;
    pid_t owner;
    ScratchRoot()
        : path(std::filesystem::temp_directory_path() /
               ("orvane_test_" + std::to_string(::getpid()))),
          owner(::getpid()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path);
    }
    ~ScratchRoot() {
        // A child made by fork (a death test) ends without removing its parent's folder.
        if (::getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace detail

// The root folder of this process.
inline const std::filesystem::path& scratch_root() {
    static const detail::ScratchRoot root;
    return root.path;
}

// A folder `name` inside the process's root, created empty (emptied when it exists).
inline std::filesystem::path scratch(const std::string& name) {
    const std::filesystem::path dir = scratch_root() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace fixture
