// Saving the current plate as FITS with its world coordinate system: the action behind the
// viewer's button "Save FITS with WCS (current plate)".
#pragma once

#include <string>
#include <vector>

namespace orvane_app {

// The file of frame `frame`: the stem of image min(frame, image count - 1), or "image"
// (translated) when there are no images, followed by "_wcs.fits", in `folder` (which ends
// with a separator, as output_dir() does). A stacked frame, which comes after the images,
// is named after the last image.
std::string plate_fits_path(const std::vector<std::string>& image_paths, int frame,
                            const std::string& folder);

// Saves frame `frame` of the session (engine_save_fits) to plate_fits_path of the current
// images in output_dir(), and sets the status to "FITS saved to " + path or "Could not save
// the FITS.". UI thread. Returns true when the file was saved.
bool save_plate_fits(int frame);

}  // namespace orvane_app
