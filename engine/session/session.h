// The engine's records and the Session behind the interface handle.
// Plain structures with value semantics; the Session owns all of them.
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
    int32_t width = 0;  // 0 marks an image that could not be read
    int32_t height = 0;
    std::vector<uint16_t> pixels;  // width * height, row after row
    double jd = kNaN;              // mid-exposure Julian Date (UTC)
    double exposure = 0.0;         // seconds, 0 when unknown
    double gain = 0.0;             // e-/ADU from the header when 0 < g < 1000, else 0
    std::string path;
};

struct Detection {
    double x = kNaN;
    double y = kNaN;
    double flux = kNaN;
    double fwhm = kNaN;
    double peak_snr = kNaN;
    double snr = kNaN;
    double fit_rms = 1.0;
    double peak = kNaN;
    double background = kNaN;
    double background_sigma = kNaN;
    double significance = kNaN;
    int32_t px = 0;
    int32_t py = 0;
    bool fitted = false;
    double trail_length = 0.0;  // > 0 only for a trail
    double trail_angle = 0.0;   // radians
};

struct PlateSolution {
    double ra0 = kNaN;
    double dec0 = kNaN;
    int32_t order = 1;
    std::vector<double> xi_terms;   // [0] constant, [1] x, [2] y, then higher terms
    std::vector<double> eta_terms;
    double fit_rms_xi = kNaN;
    double fit_rms_eta = kNaN;
    double rms_ra = kNaN;   // same values again, written as dra / dde
    double rms_dec = kNaN;
    double error_xi = 0.0;  // cross-validated rms, 0 when it failed
    double error_eta = 0.0;
    int32_t nref = 0;
    int32_t nmatch = 0;
    int32_t nphot = 0;
    std::vector<int32_t> matched_detections;
    std::vector<int32_t> matched_stars;
    std::vector<bool> match_used;
    double zero_point = kNaN;
    double zero_point_sigma = kNaN;
    double zero_point_sigma2 = kNaN;  // held twice with the same value
    double color_term = 0.0;
    double systematic_ra = 0.0;
    double systematic_dec = 0.0;
    double cov_center_x = 0.0;
    double cov_center_y = 0.0;
    double cov_scale = 1.0;
    std::vector<double> cov_xi;   // row by row; empty = no uncertainty data
    std::vector<double> cov_eta;
    double color_xi = 0.0;
    double color_eta = 0.0;
    int32_t color_count = 0;
};

// A reduced image: begins with every Image field.
struct Frame : Image {
    std::vector<Detection> detections;
    PlateSolution plate;
    bool solved = false;
    double seeing = kNaN;  // arcsec
    double offset_x = 0.0;
    double offset_y = 0.0;
    std::vector<int32_t> detection_status;  // 0 none, 1 stationary, 2 plate star, 3 trail part
    bool stacked = false;

    Frame() = default;
    explicit Frame(Image img) : Image(std::move(img)) {}
};

// The reference catalogue as parallel arrays; err and color are empty when absent.
struct RefCatalog {
    std::vector<double> ra;
    std::vector<double> dec;
    std::vector<double> mag;
    std::vector<double> err;    // position uncertainty, arcsec
    std::vector<double> color;  // BP - RP, mag
    size_t size() const { return ra.size(); }
    bool has_err() const { return !ra.empty() && err.size() == ra.size(); }
    bool has_color() const { return !ra.empty() && color.size() == ra.size(); }
};

struct Measurement {
    int32_t frame = 0;
    double x = kNaN;
    double y = kNaN;
    double ra = kNaN;
    double dec = kNaN;
    double mag = kNaN;
    double flux = kNaN;
    double peak_snr = kNaN;
    double snr = kNaN;
    double fwhm = kNaN;  // arcsec
    double jd = kNaN;
    std::string note;
    std::string remarks;
    double cov_xx = kNaN;
    double cov_xy = kNaN;
    double cov_yy = kNaN;
    double trail_length = 0.0;
    double trail_cos = 1.0;
    double trail_sin = 0.0;
};

struct Mover {
    std::vector<int32_t> detections;  // automatic: one per frame of the run (-1 = none)
    std::vector<Measurement> measurements;
    double rate = 0.0;            // arcsec per minute
    double position_angle = 0.0;  // degrees east of north
    std::string designation;
};

// A mover prepared for the reports (exclusions dropped, note overrides applied).
using ReportMover = Mover;

// What the reduction pipeline hands back to the runner.
struct RunResult {
    std::vector<Frame> frames;
    std::vector<Mover> movers;
    int32_t match_count = 0;
    double gain = 1.0;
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
    int32_t run_match_count = 0;
    double run_gain = 1.0;
    std::vector<std::string> log;
    bool results_valid = false;

    std::string query_url_text;
    std::string json_text;
    std::string report_text;
    std::string setting_text;

    std::string dark_path;
    std::string flat_path;
    std::map<std::string, double> time_overrides;  // image path -> JD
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
