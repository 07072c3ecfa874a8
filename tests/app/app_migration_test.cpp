// The one-time migration of the former per-user folder. Each case runs in a
// child process: the migration happens once per process, on the first user_dir.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_state.h"
#include "scratch.h"

namespace fs = std::filesystem;
using namespace orvane_app;

namespace {

// The per-user data folder of one case, in the (child) process's scratch folder.
fs::path fresh_data_home(const std::string& name) { return fixture::scratch("migration_" + name); }

// Creates the missing parent folders first, because the cases write files several levels deep
// inside a fresh home. The stream is a temporary, so the file is closed before the next statement
// reads or copies it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Returns only the first line, or an empty string when the file is missing. Every case compares a
// single-line content such as "current\tC11", and the tab survives getline.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

// EXPECT_EXIT runs the block in a child process, so the once-per-process migration happens afresh
// with this case's XDG_DATA_HOME. All checks fold into one exit code that the parent compares with
// 0. An existing but empty new folder still receives the copy, subfolders included, and the http_
// temporary file is left out.
TEST(Migration, CopiesTheFormerFolderIntoAnEmptyNewOne) {
    EXPECT_EXIT(
        {
            fs::path home = fresh_data_home("copy");
            setenv("XDG_DATA_HOME", home.c_str(), 1);
            fs::path old_dir = home / "brindlework" / "Quorvel";
            write(old_dir / "profiles.txt", "current\tC11");
            write(old_dir / "http_1_2_3.tmp", "partial");
            write(old_dir / "sub" / "deep.txt", "deep");
            fs::create_directories(home / "brindlework" / "Orvane");
            std::string dir = user_dir();
            fs::path n(dir);
            bool ok = dir == (home / "brindlework" / "Orvane").string() + "/" &&
                      read(n / "profiles.txt") == "current\tC11" &&
                      read(n / "sub" / "deep.txt") == "deep" && !fs::exists(n / "http_1_2_3.tmp") &&
                      fs::exists(old_dir / "profiles.txt");  // nothing deleted from the old one
            std::error_code ec;
            fs::remove_all(home, ec);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A new folder that already holds a file is kept as it is. Nothing from the former folder is
// copied into it, and its own file stays readable.
TEST(Migration, LeavesAFolderWithFilesAlone) {
    EXPECT_EXIT(
        {
            fs::path home = fresh_data_home("keep");
            setenv("XDG_DATA_HOME", home.c_str(), 1);
            write(home / "brindlework" / "Quorvel" / "profiles.txt", "old");
            write(home / "brindlework" / "Orvane" / "lang.txt", "pt");
            fs::path n(user_dir());
            bool ok = !fs::exists(n / "profiles.txt") && read(n / "lang.txt") == "pt";
            std::error_code ec;
            fs::remove_all(home, ec);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An empty former folder is deleted, while user_dir still hands back a directory that exists.
TEST(Migration, RemovesAnEmptyFormerFolder) {
    EXPECT_EXIT(
        {
            fs::path home = fresh_data_home("empty");
            setenv("XDG_DATA_HOME", home.c_str(), 1);
            fs::create_directories(home / "brindlework" / "Quorvel");
            std::string dir = user_dir();
            bool ok = fs::is_directory(dir) && !fs::exists(home / "brindlework" / "Quorvel");
            std::error_code ec;
            fs::remove_all(home, ec);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
