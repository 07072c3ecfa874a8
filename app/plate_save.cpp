/*
 * Builds the plate's FITS file name from the image list and asks the engine to write that frame
 * there with its WCS. save_plate_fits copies the image list under g_app.lock, then builds the path
 * and calls the engine with the lock released, and reports either outcome on the status line.
 */
#include "plate_save.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app_state.h"
#include "i18n.h"
#include "orvane_engine.h"

namespace orvane_app {

std::string plate_fits_path(const std::vector<std::string>& image_paths, int frame,
                            const std::string& folder) {
    std::string stem = tr("image");
    if (!image_paths.empty()) {
        // Negative frames count as 0 and frames past the end as the last image: frame 5 with 3
        // images picks index 2.
        const size_t i = std::min(static_cast<size_t>(std::max(frame, 0)), image_paths.size() - 1);
        stem = std::filesystem::path(image_paths[i]).stem().string();
    }
    return folder + stem + "_wcs.fits";
}

bool save_plate_fits(int frame) {
    std::vector<std::string> images;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        images = g_app.images;
    }
    const std::string path = plate_fits_path(images, frame, output_dir());
    const bool ok = engine_save_fits(g_app.session, frame, path.c_str()) == 1;
    set_status(ok ? tr("FITS saved to ") + path : tr("Could not save the FITS."));
    return ok;
}

}  // namespace orvane_app
