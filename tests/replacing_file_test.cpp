// Files written whole or not at all: the earlier file stays until the new one is complete,
// no temporary file is left behind, and a failure says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_size_limit.h"
#include "fits_fixture.h"
#include "session/replacing_file.h"

namespace fs = std::filesystem;
using orvane::ReplacingFile;

namespace {

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplacingFile, ReplacesOnlyOnCommit) {
    const fs::path dir = fixture::scratch("replace_commit");
    const fs::path target = dir / "report.txt";
    fixture::write(target, "old");
    {
        ReplacingFile f(target.string());
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(f.write("new\n"));
        EXPECT_TRUE(f.write(std::string("\0bytes", 6)));
        EXPECT_TRUE(f.finish());
        EXPECT_EQ(fixture::read(target), "old");  // complete, but not yet in place
        EXPECT_EQ(entries(dir), 2u);
        EXPECT_TRUE(f.commit());
    }
    EXPECT_EQ(fixture::read(target), std::string("new\n\0bytes", 10));
    EXPECT_EQ(entries(dir), 1u);

    {
        ReplacingFile abandoned(target.string());
        abandoned.write("never committed");
    }
    EXPECT_EQ(fixture::read(target), std::string("new\n\0bytes", 10));
    EXPECT_EQ(entries(dir), 1u);
}

TEST(ReplacingFile, FailuresSayWhyAndKeepTheEarlierFile) {
    const fs::path dir = fixture::scratch("replace_fail");
    std::string why;
    EXPECT_FALSE(orvane::write_replacing((dir / "missing" / "a.txt").string(),
                                         [](std::FILE*) { return true; }, &why));
    EXPECT_EQ(why, "No such file or directory");

    const fs::path kept = dir / "kept.txt";
    fixture::write(kept, "earlier");
    EXPECT_FALSE(orvane::write_replacing(kept.string(), [](std::FILE* f) {
        std::fputs("half", f);
        errno = 0;
        return false;
    }, &why));
    EXPECT_EQ(why, "write failed");
    EXPECT_EQ(fixture::read(kept), "earlier");
    EXPECT_EQ(entries(dir), 1u);

    ReplacingFile none("");
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.commit());
}

// A disk that fills up: the writes fail with the system's reason and the earlier file stays.
TEST(ReplacingFile, FullDiskKeepsTheEarlierFile) {
    const fs::path dir = fixture::scratch("replace_full");
    const fs::path kept = dir / "kept.txt";
    fixture::write(kept, "earlier");
    const fixture::LimitedRun run = fixture::run_with_file_size_limit(1000, [&] {
        ReplacingFile f(kept.string());
        return f.write(std::string(50000, 'x')) && f.commit() ? std::string("saved") : f.error();
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.text, "File too large");
    EXPECT_EQ(fixture::read(kept), "earlier");
    EXPECT_EQ(entries(dir), 1u);
}

}  // namespace
