// The file browser's window-free half (listings, paths, selection, names that
// are not UTF-8) and the look at chosen or dropped files before a session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fits_fixture.h"
#include "app_state.h"
#include "file_listing.h"
#include "i18n.h"
#include "input_check.h"

namespace fs = std::filesystem;
using namespace orvane_app;

namespace {

// Turns a listing into names with folders marked by a leading "/", so one vector comparison checks
// order and kind together; a folder z becomes "/z" and a file b.fits stays "b.fits".
std::vector<std::string> shown(const FolderListing& l) {
    std::vector<std::string> out;
    for (const FolderEntry& e : l.entries) out.push_back((e.folder ? "/" : "") + e.name);
    return out;
}

// Each test passes its own word, so no two tests share a scratch path under the app_browser_
// prefix.
fs::path fresh(const char* name) { return fixture::scratch(std::string("app_browser_") + name); }

}  // namespace

// Expected order: folders first, then files, each group by raw bytes, so upper case sorts before
// lower case and the 0xE9 byte sorts after every ASCII name. Dot-names and the dangling link are
// absent, and a link to a folder is listed as a folder.
TEST(Listing, FoldersFirstThenNamesByteOrderWithoutHiddenOrBrokenEntries) {
    fs::path d = fresh("order");
    fixture::write(d / "b.fits", "");
    fixture::write(d / "A.fits", "");
    fs::create_directories(d / "z");
    fs::create_directories(d / "Z2");
    fixture::write(d / ".hidden", "");
    fs::create_directories(d / ".git");
    // The link "broken" points at "nowhere", which never exists, so it has nothing to resolve to.
    fs::create_symlink(d / "nowhere", d / "broken");
    fs::create_directory_symlink(d / "z", d / "link_to_z");
    fixture::write(d / std::string("caf\xe9.fits"), "");  // a Latin-1 name
    // With false every kind of entry is listed; the call below with true leaves only the folders.
    FolderListing l = list_folder(d.string(), false);
    EXPECT_TRUE(l.readable);
    EXPECT_EQ(shown(l), (std::vector<std::string>{"/Z2", "/link_to_z", "/z", "A.fits", "b.fits",
                                                  "caf\xe9.fits"}));
    // The entry's path keeps the original bytes rather than display text, so the file can still be
    // opened by that path.
    EXPECT_EQ(l.entries.back().path, d.string() + "/caf\xe9.fits");  // the bytes as they are
    EXPECT_EQ(shown(list_folder(d.string(), true)),
              (std::vector<std::string>{"/Z2", "/link_to_z", "/z"}));
}

// A missing folder gives no entries, readable false and a reason. The locked case runs in a
// death-test child: as root it drops to uid and gid 65534, because root ignores permission bits,
// and exits 2 if that fails; exit 0 means all three checks held.
TEST(Listing, UnreadableOrMissingFolderListsNothingAndSaysWhy) {
    fs::path d = fresh("locked");
    fs::create_directories(d / "locked" / "inner");
    FolderListing gone = list_folder((d / "missing").string(), false);
    EXPECT_FALSE(gone.readable);
    EXPECT_TRUE(gone.entries.empty());
    EXPECT_FALSE(gone.error.empty());
    EXPECT_EQ(parent_folder((d / "missing").string()), d.string());  // "up" still works

    // Permissions bind only an ordinary user: the check runs as one.
    EXPECT_EXIT(
        {
            fs::permissions(d / "locked", fs::perms::none);
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
            FolderListing l = list_folder((d / "locked").string(), false);
            std::_Exit(!l.readable && l.entries.empty() && !l.error.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The permission change was made inside the death-test child, but changes to the file system
    // outlast that process, so the parent has to undo it.
    fs::permissions(d / "locked", fs::perms::owner_all);  // so that the folder can be removed
}

// normal_folder drops trailing slashes, "." and "..", and collapses "//"; parent_folder works on
// the normalised path, so "/a/./b/../c" has parent "/a" and the root is its own parent.
TEST(Listing, PathsAreAbsoluteAndUpStopsAtTheRoot) {
    struct Case {
        const char* folder;
        const char* normal;
        const char* parent;
    } cases[] = {
        {"/a/b/", "/a/b", "/a"}, {"/a/./b/../c", "/a/c", "/a"}, {"/a", "/a", "/"}, {"/", "/", "/"},
        {"//", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normal_folder(c.folder), c.normal) << c.folder;
        EXPECT_EQ(parent_folder(c.folder), c.parent) << c.folder;
    }
    // A relative folder is resolved against the working directory, so the result is always
    // absolute.
    EXPECT_EQ(normal_folder("."), fs::current_path().string());
}

// Fallback order: a non-empty HOME, else USERPROFILE, else the working directory. The test changes
// the process environment and puts HOME back at the end.
TEST(Listing, StartsInHomeElseUserProfileElseHere) {
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/tmp", 1);
    EXPECT_EQ(start_folder(), "/tmp");
    // An empty HOME counts as absent, so USERPROFILE is used next.
    setenv("HOME", "", 1);
    setenv("USERPROFILE", "/usr", 1);
    EXPECT_EQ(start_folder(), "/usr");
    unsetenv("USERPROFILE");
    EXPECT_EQ(start_folder(), fs::current_path().string());
    setenv("HOME", home.c_str(), 1);
}

// Valid UTF-8, including a four-byte sequence, passes unchanged. Bytes that cannot be decoded each
// become one replacement: the two-byte overlong form gives two, the surrogate three, the sequence
// cut after two bytes two, and the four bytes past the Unicode range four.
TEST(Listing, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"plain.fits", "plain.fits"},
        {"café ✕ \xF0\x9F\x98\x80", "café ✕ \xF0\x9F\x98\x80"},
        {"caf\xe9.fits", "caf" + bad + ".fits"},
        {"\xC0\xAF", bad + bad},                      // an overlong "/"
        {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
        {"end\xE2\x9C", "end" + bad + bad},           // cut short
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.bytes), c.text);
}

// The click adds to the selection only when multi-selection is on and the modifier is held; in
// every other case it replaces the selection with the clicked path.
TEST(Listing, ClicksReplaceOrExtendTheSelection) {
    struct Case {
        bool multi, modifier;
        std::set<std::string> after;
    } cases[] = {
        {false, false, {"/c"}},
        {false, true, {"/c"}},  // single-file mode: Ctrl+click replaces
        {true, false, {"/c"}},
        {true, true, {"/a", "/b", "/c"}},
    };
    for (const auto& c : cases) {
        // Starting from two entries makes a replacement ({"/c"}) easy to tell apart from an
        // addition ({"/a","/b","/c"}).
        std::set<std::string> sel = {"/b", "/a"};
        click_selects(sel, "/c", c.multi, c.modifier);
        EXPECT_EQ(sel, c.after) << c.multi << c.modifier;
    }
}

// The cache must not serve an old listing: files added or removed between calls show up on the
// next get, and each folder and folders-only flag gives its own result.
TEST(Listing, CacheFollowsTheFolder) {
    fs::path d = fresh("cache");
    fixture::write(d / "a.fits", "");
    FolderCache cache;
    EXPECT_EQ(cache.get(d.string(), false).entries.size(), 1u);
    fixture::write(d / "b.fits", "");
    EXPECT_EQ(cache.get(d.string(), false).entries.size(), 2u);
    fs::remove(d / "a.fits");
    fs::create_directories(d / "sub");
    EXPECT_EQ(shown(cache.get(d.string(), false)), (std::vector<std::string>{"/sub", "b.fits"}));
    EXPECT_EQ(shown(cache.get(d.string(), true)), (std::vector<std::string>{"/sub"}));
    EXPECT_EQ(cache.get((d / "sub").string(), false).entries.size(), 0u);
}

// ------------------------------------------------- chosen and dropped files

class InputsTest : public ::testing::Test {
protected:
    // Every test gets a scratch folder named after it, and the user directory points there, so
    // language and settings files stay out of the real one. The status is emptied so each expected
    // message is the test's own.
    void SetUp() override {
        dir_ = fixture::scratch(std::string("app_inputs_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_user_dir_for_tests(dir_.string());
        set_language("en", false);
        set_status("");
    }
    // go_home leaves any session a test opened, and an empty user directory turns the redirect off
    // again.
    void TearDown() override {
        go_home();
        set_language("en", false);
        set_user_dir_for_tests("");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(InputsTest, OnlyFilesOfAKnownKindPass) {
    fixture::write(dir_ / "a.FITS", "not even FITS: the reader will say so");
    fixture::write(dir_ / std::string("caf\xe9.fit"), "");
    fixture::write(dir_ / "scope.cfg", "focal_length_mm=1\n");
    fixture::write(dir_ / "stars.tsv", "");
    fixture::write(dir_ / "MPCORB.DAT", "");
    fixture::write(dir_ / "frame.st8", "ST-8 Image\r\nWidth = 4\r\nHeight = 4\r\nEnd\r\n");
    fixture::write(dir_ / "noext", "ST-7 Compressed Image\nHeight=2\nWidth=2\n");
    fixture::write(dir_ / "photo.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    fixture::write(dir_ / "notes.md", "Width of the field = 1 degree\n");
    fixture::write(dir_ / "frame.raw", "Width = 4\nHeight = 4\n\x01\x02\x03");
    fs::create_directories(dir_ / "plates");
    fs::create_symlink(dir_ / "gone.fits", dir_ / "link.fits");
    // A named pipe with an image extension; it is expected to be refused as not an image.
    ASSERT_EQ(mkfifo(path("pipe.fits").c_str(), 0600), 0);

    // An empty text means every file was accepted.
    EXPECT_EQ(
        check_inputs({path("a.FITS"), path("caf\xe9.fit"), path("scope.cfg"), path("stars.tsv"),
                      path("MPCORB.DAT"), path("frame.st8"), path("noext")}),
        "");
    struct Case {
        std::string file, message;
    } cases[] = {
        {"plates", "Nothing was opened: plates is a folder — drop the files inside it."},
        {"photo.png",
         "Nothing was opened: photo.png is not a FITS or SBIG image, a .cfg, a catalog or an "
         "orbit file."},
        {"notes.md",
         "Nothing was opened: notes.md is not a FITS or SBIG image, a .cfg, a catalog or an orbit "
         "file."},
        {"frame.raw",
         "Nothing was opened: frame.raw is not a FITS or SBIG image, a .cfg, a catalog or an orbit "
         "file."},
        {"pipe.fits",
         "Nothing was opened: pipe.fits is not a FITS or SBIG image, a .cfg, a catalog or an orbit "
         "file."},
        {"link.fits", "Nothing was opened: link.fits cannot be read."},
        {"missing.fits", "Nothing was opened: missing.fits cannot be read."},
        {"caf\xe9.png",
         "Nothing was opened: caf\xEF\xBF\xBD.png cannot be read."},  // shown as valid text
    };
    // Each bad file sits between two good ones: one refusal stops the whole batch, and the message
    // names only that file.
    for (const auto& c : cases)
        EXPECT_EQ(check_inputs({path("a.FITS"), path(c.file), path("b.fits")}), c.message)
            << c.file;

    // The same refusal, now in the Portuguese table.
    set_language("pt", false);
    EXPECT_EQ(check_inputs({path("plates")}),
              "Nada foi aberto: plates é uma pasta — arraste os arquivos que estão nela.");
}

// A refused batch stays on home with no worker thread and an empty session. An accepted one
// switches screens and starts work; the loop waits at most 4000 × 5 ms = 20 s for busy to clear,
// then joins before state is read under the lock.
TEST_F(InputsTest, RefusedFilesStartNothingAndAcceptedOnesStartASession) {
    fs::create_directories(dir_ / "plates");
    // A 2 × 2 image with four pixel values.
    fixture::write(dir_ / "a.fits", fixture::image(16, 2, 2, {1, 2, 3, 4}));
    open_user_files({path("a.fits"), path("plates")});
    EXPECT_EQ(g_app.screen.load(), ScreenHome);
    EXPECT_FALSE(g_app.worker.joinable());
    EXPECT_EQ(g_app.status, "Nothing was opened: plates is a folder — drop the files inside it.");
    EXPECT_EQ(engine_image_count(g_app.session), 0);

    open_user_files({path("a.fits")});
    EXPECT_EQ(g_app.screen.load(), ScreenSession);
    for (int i = 0; i < 4000 && g_app.busy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    join_worker();
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    EXPECT_EQ(g_app.images, std::vector<std::string>{path("a.fits")});
}
