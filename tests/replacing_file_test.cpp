// Files written whole or not at all: the earlier file stays until the new one is complete,
// no temporary file is left behind, and a failure says why.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch.h"
#include "session/replacing_file.h"

namespace fs = std::filesystem;
using orvane::ReplacingFile;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplacingFile, ReplacesOnlyOnCommit) {
    const fs::path dir = fixture::scratch("replace_commit");
    const fs::path target = dir / "report.txt";
    write(target, "old");
    {
        ReplacingFile f(target.string());
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(f.write("new\n"));
        EXPECT_TRUE(f.write(std::string("\0bytes", 6)));
        EXPECT_TRUE(f.finish());
        EXPECT_EQ(read(target), "old");  // complete, but not yet in place
        EXPECT_EQ(entries(dir), 2u);
        EXPECT_TRUE(f.commit());
    }
    EXPECT_EQ(read(target), std::string("new\n\0bytes", 10));
    EXPECT_EQ(entries(dir), 1u);

    {
        ReplacingFile abandoned(target.string());
        abandoned.write("never committed");
    }
    EXPECT_EQ(read(target), std::string("new\n\0bytes", 10));
    EXPECT_EQ(entries(dir), 1u);
}

TEST(ReplacingFile, FailuresSayWhyAndKeepTheEarlierFile) {
    const fs::path dir = fixture::scratch("replace_fail");
    std::string why;
    EXPECT_FALSE(orvane::write_replacing((dir / "missing" / "a.txt").string(),
                                         [](std::FILE*) { return true; }, &why));
    EXPECT_EQ(why, "No such file or directory");

    const fs::path kept = dir / "kept.txt";
    write(kept, "earlier");
    EXPECT_FALSE(orvane::write_replacing(kept.string(), [](std::FILE* f) {
        std::fputs("half", f);
        errno = 0;
        return false;
    }, &why));
    EXPECT_EQ(why, "write failed");
    EXPECT_EQ(read(kept), "earlier");
    EXPECT_EQ(entries(dir), 1u);

    ReplacingFile none("");
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.commit());
}

// A disk that fills up: the file-size limit makes the writes fail with the system's reason.
TEST(ReplacingFile, FullDiskKeepsTheEarlierFile) {
    const fs::path dir = fixture::scratch("replace_full");
    const fs::path kept = dir / "kept.txt";
    write(kept, "earlier");
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool done;
        std::string why;
        {
            ReplacingFile f(kept.string());
            done = f.write(std::string(50000, 'x')) && f.commit();
            why = f.error();
        }
        (void)!::write(pipe_fd[1], why.data(), why.size());
        ::_exit(done ? 1 : 0);
    }
    ::close(pipe_fd[1]);
    char buf[256] = {};
    const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf - 1);
    ::close(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success";
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "File too large");
    EXPECT_EQ(read(kept), "earlier");
    EXPECT_EQ(entries(dir), 1u);
}

}  // namespace
