// Source detection and measurement: background mesh, kernel filtering, thresholded regions,
// PSF fit (Gaussian or Moffat), centroid, aperture photometry and the robust statistics
// shared by the later stages.
#pragma once

#include <cstdint>
#include <vector>

#include "session/session.h"

namespace orvane {

// Detection and measurement parameters, read from the settings by make_detection_params.
struct DetectionParams {
    int32_t aperture_radius = 4;      // px, at least 1 (`aperture_radius`)
    double detect_sigma = 4.0;        // detection limit in sigma (`detect_sigma`)
    double saturation = 60000.0;      // ADU (`saturation`)
    double min_fwhm = 0.7;            // px (`min_fwhm`)
    double max_fit_rms = 0.2;         // PSF-fit relative RMS limit (`plate_max_rms`)
    bool fit_local_background = true; // background mesh on, else one global level (`background_mode`)
    int32_t reserved = 1;             // kept at 1; no reader
    int32_t margin_left = 0;          // extra edge margins (px), set only by callers
    int32_t margin_right = 0;
    int32_t margin_top = 0;
    int32_t margin_bottom = 0;
    double gain = 1.0;                // e-/ADU (`gain`)
    bool matched_filter = true;       // second pass with a Gaussian of the stars' width
    double psf_beta = 0.0;            // Moffat beta when > 1, else Gaussian PSF
    bool trail_detect = true;         // trail search after the matched-filter pass
    double trail_max_len = 30.0;      // px
    bool trail_prescreen = true;
    int32_t trail_fit_iter = 60;
    double trail_gate = 1.0;
};

// Background level and noise (one standard deviation, ADU) of an image: the mesh of box
// values and the bilinear interpolation between the box centres. The values of a pixel are
// worked out where they are needed (a row at a time, or one pixel); the whole planes are
// made only on request (8 bytes per pixel).
struct BackgroundMap {
    // Interpolation along one axis at one pixel: the two neighbouring box centres and the
    // fraction of the way from the first to the second.
    struct Step {
        int32_t i0 = 0, i1 = 0;
        double f = 0.0;
    };
    int32_t width = 0;   // pixels; 0 for an image the detection cannot work on
    int32_t height = 0;
    int32_t box = 0;     // mesh box size, pixels
    int32_t nx = 0;      // boxes per row and per column
    int32_t ny = 0;
    std::vector<double> level_grid;  // nx * ny box levels (ADU), row by row
    std::vector<double> noise_grid;  // nx * ny box noise values (ADU)
    std::vector<Step> columns;       // width steps along x
    std::vector<Step> rows;          // height steps along y
    std::vector<int32_t> column_ends;  // end of each stretch of columns with the same i0, i1

    bool empty() const { return width <= 0 || height <= 0; }
    float level_at(int32_t x, int32_t y) const;
    float noise_at(int32_t x, int32_t y) const;
    void level_row(int32_t y, float* out) const;  // `width` values
    void noise_row(int32_t y, float* out) const;
    std::vector<float> level_plane() const;       // width * height, row by row
    std::vector<float> noise_plane() const;
    // One level and one noise value for the whole image.
    static BackgroundMap uniform(int32_t width, int32_t height, double level, double noise);
};

// One peak of the thresholded image.
struct DetectionCandidate {
    int32_t x = 0;              // column
    int32_t y = 0;              // row
    int32_t pixels = 0;         // pixel count of the connected region it came from
    double significance = 0.0;  // filtered value / (filtered noise) at the peak
    int32_t region = 0;         // that region's number, in the order the regions were found
};

// What the trail search needs when it runs after all plates are solved. detect_frame fills
// it (moving the planes in) after a matched-filter pass when trail detection is on. A holder
// kept to the end of a run is made compact (compact_trail_input, movers/trail_search.h):
// the three planes give way to the S/N image in half precision.
struct DeferredTrailInput {
    std::vector<float> background;  // level plane, width * height
    std::vector<float> noise;       // noise plane, width * height
    std::vector<float> filtered;    // matched-filtered image, width * height
    std::vector<uint16_t> snr_half; // compact form: S/N image, IEEE half floats, width * height
    double sigma = 0.0;             // matched-filter width (px)
    double noise_factor = 0.0;      // sum(w^2) / (sum w)^2 of the one-dimensional kernel
    bool filled = false;
};

// Result of sigma_clip.
struct ClipResult {
    double center = kNaN;
    double sigma = 0.0;
    int32_t count = 0;
};

DetectionParams make_detection_params(const Settings& settings);

// Background mesh of one image (sigma-clipped boxes, 3x3 median, bilinear interpolation).
// An image too small or inconsistent gives an empty map.
BackgroundMap estimate_background(const Image& image, const DetectionParams& params);

// The whole detection of one image: background, 1-2-1 pass, then (when enabled and enough
// good stars) the matched-filter pass. `deferred` receives the trail-search inputs when
// given; `elapsed_seconds` receives the wall time after a matched-filter pass.
std::vector<Detection> detect_frame(const Image& image, const DetectionParams& params,
                                    DeferredTrailInput* deferred = nullptr,
                                    double* elapsed_seconds = nullptr);

// One detection pass. filter_width <= 0 selects the 1-2-1 kernel, else a Gaussian of that
// standard deviation (px). The filtered image (width * height) and the kernel's noise factor
// are handed out when asked.
std::vector<Detection> detect_pass(const Image& image, const DetectionParams& params,
                                   const BackgroundMap& background, double filter_width,
                                   std::vector<float>* filtered_out = nullptr,
                                   double* noise_factor_out = nullptr);

// Measures the source at pixel (column, row) with the centroid radius limit `radius_limit`.
// `out` is reset first; returns false when the measurement failed.
bool measure_source(const Image& image, int32_t column, int32_t row,
                    const DetectionParams& params, double radius_limit, Detection& out);

// Measures the source nearest to (x, y) (manual measurement); false when none qualifies.
bool measure_near(const Image& image, double x, double y, const DetectionParams& params,
                  Detection& out);

// The trail search run inside the frame detection (no deferred holder): called by
// detect_frame after a matched-filter pass when trail detection is on; it may extend or
// rewrite the detection list. Defined in trail_seam.cpp, where the trail stage plugs in.
void trail_search_inline(const Image& image, const DetectionParams& params,
                         const BackgroundMap& background, double sigma,
                         const std::vector<float>& filtered, double noise_factor,
                         std::vector<Detection>& detections);

// Median; NaN for an empty list. The list may be reordered.
double median_of(std::vector<double>& values);
double median_of(std::vector<double>&& values);

// 1.4826 x the median absolute deviation from the median; NaN for an empty list.
double robust_sigma(const std::vector<double>& values);

// Iterative k-sigma clipping around the median (see ClipResult).
ClipResult sigma_clip(const std::vector<double>& values, double k, int32_t max_iterations);

}  // namespace orvane
