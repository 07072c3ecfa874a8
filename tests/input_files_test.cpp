// Routing of the files a user hands over, shared by the window program and orvane-cli.
#include <gtest/gtest.h>

#include <string>

#include "session/input_files.h"

using namespace orvane;

// The cases pin down the routing rules: the extension is matched without regard to case and is
// taken only from the last path part, after either slash or backslash, so "dir.cfg/image" is an
// image. Only the final extension counts, so "archive.tsv.gz" is an image. A name that is just
// ".cfg" is still a configuration. A name with no extension, or an empty path, falls back to
// Image.
TEST(InputFiles, RoutedByTheLowerCaseExtensionOfTheFileName) {
    const struct {
        const char* path;
        InputKind kind;
    } cases[] = {
        {"scope.cfg", InputKind::Configuration}, {"/a/b/Scope.CFG", InputKind::Configuration},
        {"stars.tsv", InputKind::Catalogue},     {"C:\\data\\stars.TXT", InputKind::Catalogue},
        {"MPCORB.DAT", InputKind::OrbitFile},    {"comet.dat", InputKind::OrbitFile},
        {"img1.fits", InputKind::Image},         {"img2.ST8", InputKind::Image},
        {"noext", InputKind::Image},             {"dir.cfg/image", InputKind::Image},
        {"archive.tsv.gz", InputKind::Image},    {".cfg", InputKind::Configuration},
        {"", InputKind::Image},
    };
    // Streaming the path into the failure message shows which row of the table failed.
    for (const auto& c : cases) EXPECT_EQ(input_kind(c.path), c.kind) << c.path;
}

TEST(InputFiles, CometFilesAndFileNames) {
    EXPECT_TRUE(is_comet_file("/orbits/COMET.DAT"));
    EXPECT_TRUE(is_comet_file("MyComets.dat"));
    // The cases accept "comet" in any case at the start of the file name or inside it.
    EXPECT_FALSE(is_comet_file("/comets/MPCORB.DAT"));  // the folder does not count
    EXPECT_EQ(file_name_of("/a/b/c.fits"), "c.fits");
    EXPECT_EQ(file_name_of("C:\\x\\y.fit"), "y.fit");
    EXPECT_EQ(file_name_of("plain"), "plain");
    // A trailing separator leaves an empty file name.
    EXPECT_EQ(file_name_of("ends/"), "");
}
