// The engine's records and the Session behind the interface handle.
// Plain structures with value semantics; the Session owns all of them.
//
// Units unless a field says otherwise: pixel coordinates are zero-based columns x and rows y
// of the image as loaded (after mirroring), pixel centres at whole numbers; sky positions
// are degrees; Julian Dates are days (UTC); magnitudes are on the catalogue's scale through
// the frame's zero point; fluxes and pixel levels are ADU; "arcsec" is seconds of arc. A
// value that could not be determined is NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ident/orbit.h"

namespace orvane {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Settings: key text -> value text, compared byte-wise.
using Settings = std::map<std::string, std::string>;

// One image as a reader returns it, completed by the loader.
struct Image {
    int32_t width = 0;             // pixels per row, 1...65535; 0: the image could not be read
    int32_t height = 0;            // rows, 1...65535
    std::vector<uint16_t> pixels;  // ADU, width * height, row after row
    double jd = kNaN;              // mid-exposure Julian Date (UTC)
    double exposure = 0.0;         // seconds, 0 when unknown
    double gain = 0.0;             // e-/ADU from the header when 0 < g < 1000, else 0
    double pedestal = 0.0;         // ADU added to every pixel of an image with a subtracted
                                   // sky (negative values) so that its noise is kept; 0: none
    std::string path;              // as given to engine_add_image
};

// One source on a frame. The field order is part of the detections list's contract.
struct Detection {
    double x = kNaN;                 // centroid column, pixels
    double y = kNaN;                 // centroid row, pixels
    double flux = kNaN;              // background-subtracted aperture flux, ADU
    double fwhm = kNaN;              // pixels
    double peak_snr = kNaN;          // peak amplitude over the background noise
    double snr = kNaN;               // signal-to-noise ratio of the flux
    double fit_rms = 1.0;            // PSF fit rms over its amplitude; 1.0 when not accepted
    double peak = kNaN;              // raw value of the start pixel, ADU
    double background = kNaN;        // local background level, ADU
    double background_sigma = kNaN;  // local background noise, ADU
    double significance = kNaN;      // filtered signal over its noise, in sigmas
    int32_t px = 0;                  // column of the pixel where the measurement started
    int32_t py = 0;                  // row of that pixel
    bool fitted = false;             // the PSF fit converged and was accepted
    double trail_length = 0.0;       // pixels; > 0 only for a trail
    double trail_angle = 0.0;        // trail direction, radians
};

// The astrometric and photometric solution of a frame. Standard coordinates (xi, eta) are
// gnomonic tangent-plane offsets in arcsec about (ra0, dec0), xi towards east, eta north.
struct PlateSolution {
    double ra0 = kNaN;   // tangent point, degrees
    double dec0 = kNaN;
    int32_t order = 1;   // order of the plate polynomial, 1...3
    // Polynomials from pixels to xi and eta, arcsec: [0] constant, [1] x, [2] y, then
    // x^2, xy, y^2 and x^3, x^2y, xy^2, y^3 for orders 2 and 3.
    std::vector<double> xi_terms;
    std::vector<double> eta_terms;
    double fit_rms_xi = kNaN;   // rms of the final fit's residuals, arcsec
    double fit_rms_eta = kNaN;
    double rms_ra = kNaN;   // same values again, written as dra / dde
    double rms_dec = kNaN;
    double error_xi = 0.0;  // cross-validated rms, arcsec; 0 when it failed
    double error_eta = 0.0;
    int32_t nref = 0;    // reference stars in the final fit (after rejection)
    int32_t nmatch = 0;  // detection-catalogue pairs matched
    int32_t nphot = 0;   // stars that set the zero point
    std::vector<int32_t> matched_detections;  // detection index of each pair
    std::vector<int32_t> matched_stars;       // catalogue index of each pair
    std::vector<bool> match_used;             // per pair: kept by the rejection, in the fit
    double zero_point = kNaN;         // mag = zero_point - 2.5 log10(flux in ADU)
    double zero_point_sigma = kNaN;   // scatter about the zero point, mag
    double zero_point_sigma2 = kNaN;  // held twice with the same value
    double color_term = 0.0;          // zero point slope, mag per mag of BP - RP - 0.82
    double systematic_ra = 0.0;       // excess scatter (jitter) of xi, arcsec
    double systematic_dec = 0.0;      // and of eta
    double cov_center_x = 0.0;        // covariance basis: ((x - cx) / scale, (y - cy) / scale)
    double cov_center_y = 0.0;        // pixels
    double cov_scale = 1.0;           // pixels
    std::vector<double> cov_xi;   // coefficient covariance, arcsec^2, row by row; empty = none
    std::vector<double> cov_eta;
    double color_xi = 0.0;      // astrometric colour terms, arcsec per mag of BP - RP - 0.82
    double color_eta = 0.0;
    int32_t color_count = 0;    // stars that set the colour terms, 0 when they are off
};

// A reduced image: begins with every Image field.
struct Frame : Image {
    std::vector<Detection> detections;
    PlateSolution plate;
    bool solved = false;
    double seeing = kNaN;   // median FWHM of the plate stars, arcsec
    double offset_x = 0.0;  // offset from the reference frame, pixels
    double offset_y = 0.0;
    std::vector<int32_t> detection_status;  // 0 none, 1 stationary, 2 plate star, 3 trail part
    bool stacked = false;

    Frame() = default;
    explicit Frame(Image img) : Image(std::move(img)) {}
};

// The reference catalogue as parallel arrays; err and color are empty when absent.
struct RefCatalog {
    std::vector<double> ra;     // degrees, at the epoch of the run
    std::vector<double> dec;
    std::vector<double> mag;    // catalogue magnitude
    std::vector<double> err;    // position uncertainty, arcsec
    std::vector<double> color;  // BP - RP, mag
    size_t size() const { return ra.size(); }
    bool has_err() const { return !ra.empty() && err.size() == ra.size(); }
    bool has_color() const { return !ra.empty() && color.size() == ra.size(); }
};

// One per-frame measurement of a moving object.
struct Measurement {
    int32_t frame = 0;     // frame index
    double x = kNaN;       // pixels
    double y = kNaN;
    double ra = kNaN;      // degrees, through the frame's plate solution
    double dec = kNaN;
    double mag = kNaN;     // NaN when the flux is not positive
    double flux = kNaN;    // ADU
    double peak_snr = kNaN;
    double snr = kNaN;
    double fwhm = kNaN;    // arcsec
    double jd = kNaN;      // the frame's mid-exposure Julian Date (UTC)
    std::string note;      // first character: MPC note ("K" on a stacked frame)
    std::string remarks;   // free text for the reports
    double cov_xx = kNaN;  // positional covariance of a trail fit, pixels^2; NaN when none
    double cov_xy = kNaN;
    double cov_yy = kNaN;
    double trail_length = 0.0;  // pixels; 0 when not a trail
    double trail_cos = 1.0;     // unit vector of the trail direction
    double trail_sin = 0.0;
};

struct Mover {
    std::vector<int32_t> detections;  // automatic: one per frame of the run (-1 = none)
    std::vector<Measurement> measurements;
    double rate = 0.0;            // arcsec per minute
    double position_angle = 0.0;  // degrees east of north, 0...360
    std::string designation;
};

// A mover prepared for the reports (exclusions dropped, note overrides applied).
using ReportMover = Mover;

// What the reduction pipeline hands back to the runner.
struct RunResult {
    std::vector<Frame> frames;
    std::vector<Mover> movers;
    int32_t match_count = 0;  // stars matched on the reference image
    double gain = 1.0;        // e-/ADU used by the run
    std::vector<std::string> log;
};

using MoverFrameKey = std::pair<int32_t, int32_t>;  // (combined mover index, frame)

}  // namespace orvane

// The engine context behind the handle.
struct Session {
    orvane::Settings settings;
    std::vector<std::string> image_paths;
    std::vector<orvane::Frame> frames;
    std::vector<orvane::Mover> movers;  // automatic movers of the last run
    int32_t run_match_count = 0;  // stars matched on the reference image of the last run
    double run_gain = 1.0;        // e-/ADU used by the last run
    std::vector<std::string> log;
    bool results_valid = false;

    std::string query_url_text;
    std::string json_text;
    std::string report_text;
    std::string setting_text;

    std::string dark_path;
    std::string flat_path;
    std::map<std::string, double> time_overrides;  // image path -> Julian Date (UTC)
    orvane::OrbitList orbits;  // loaded by engine_load_orbits

    std::map<orvane::MoverFrameKey, std::string> note_overrides;
    std::map<orvane::MoverFrameKey, bool> exclusions;

    std::string frame_ident_text;
    std::string position_ident_text;  // also receives the detections list

    orvane::RefCatalog catalog;
    std::vector<orvane::Mover> manual_movers;
    std::string default_designation;
    std::string header_text;
    // The reader's message for the image of the last image_unreadable error document
    // (for example "FITS: bad size"); empty after any other outcome of a run.
    std::string unreadable_reason;
};
