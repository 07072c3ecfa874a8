// The viewer's "Save FITS with WCS (current plate)": the file name rule, the saved file and
// the status texts; and the reader's reason in the text of a run that met an unreadable image.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "app_state.h"
#include "i18n.h"
#include "plate_save.h"
#include "session/session.h"
#include "session_run.h"

namespace fs = std::filesystem;
using namespace orvane_app;

namespace {

// The cases trace the name rule. The frame number picks the image at that index. A number past the
// list picks the last image, as for frame 2 of two images or frame 7 of one. The name's extension
// is dropped whatever its case, so ".FIT" still ends in "_wcs.fits", and a name with no extension
// keeps its whole stem. An empty list falls back to the stem "image". The result goes into the
// given output folder.
TEST(PlateSave, FileNameFollowsTheImageOfTheFrame) {
    const std::vector<std::string> images = {"/night/m42_001.fits", "/night/m42_002.FIT"};
    const struct {
        std::vector<std::string> images;
        int frame;
        std::string path;
    } cases[] = {
        {images, 0, "/out/m42_001_wcs.fits"},
        {images, 1, "/out/m42_002_wcs.fits"},
        {images, 2, "/out/m42_002_wcs.fits"},  // a stacked frame: the last image
        {{images[0]}, 7, "/out/m42_001_wcs.fits"},
        {{}, 0, "/out/image_wcs.fits"},
        {{"/night/no_extension"}, 0, "/out/no_extension_wcs.fits"},
    };
    for (const auto& c : cases) EXPECT_EQ(plate_fits_path(c.images, c.frame, "/out/"), c.path);
}

TEST(PlateSave, SavesTheFrameAndSaysWhere) {
    // The process id in the folder name keeps two runs of the test binary from sharing or removing
    // each other's files.
    const fs::path dir = fs::temp_directory_path() / ("orvane_app_save_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Session* s = g_app.session;
    ASSERT_TRUE(s);
    orvane::Frame f;
    f.width = 4;
    f.height = 3;
    // 4 × 3 gives 12 pixels, which must match width times height.
    f.pixels.assign(12, 1000);
    f.jd = 2451545.0;
    f.path = "/night/m42_001.fits";
    s->frames = {f};
    s->results_valid = true;
    {
        // g_app.lock guards images, output_folder and status, so every read or change of them here
        // is taken under it.
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.images = {"/night/m42_001.fits"};
        g_app.output_folder = dir.string();
    }
    const std::string path = (dir / "m42_001_wcs.fits").string();
    EXPECT_TRUE(save_plate_fits(0));
    // FITS data comes in 2880-byte blocks, so the header and the 12 pixels together give exactly
    // two blocks.
    EXPECT_EQ(fs::file_size(path), 2u * 2880u);
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        EXPECT_EQ(g_app.status, "FITS saved to " + path);
        // An output folder that does not exist makes the write fail, which leads to the failure
        // status below.
        g_app.output_folder = (dir / "missing").string();
    }
    EXPECT_FALSE(save_plate_fits(0));
    EXPECT_FALSE(save_plate_fits(1));  // no such frame
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        EXPECT_EQ(g_app.status, "Could not save the FITS.");
        // The globals are reset so later tests start with no images, no frames and no output
        // folder.
        g_app.output_folder.clear();
        g_app.images.clear();
    }
    s->frames.clear();
    s->results_valid = false;
    fs::remove_all(dir);
}

TEST(PlateSave, UnreadableImageShowsTheReadersReason) {
    const std::string doc = R"({"error":"x","code":"image_unreadable","detail":"a.fits"})";
    // The reply's code "image_unreadable" and its detail, the file name, build the text. The
    // reader's reason follows a dash. An empty reason gives advice on file formats instead.
    EXPECT_EQ(error_message(doc, "FITS: bad size"), "Image unreadable: a.fits — FITS: bad size");
    EXPECT_EQ(error_message(doc, ""), "Image unreadable: a.fits — use FITS or SBIG files");
    // The Portuguese text is checked, then English is put back so later tests read English
    // messages.
    set_language("pt", false);
    EXPECT_EQ(error_message(doc, "SBIG: truncated"), "Imagem ilegível: a.fits — SBIG: truncated");
    set_language("en", false);
}

}  // namespace
