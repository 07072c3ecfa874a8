#include "reduce.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "astrometry/catalog.h"
#include "astrometry/identify.h"
#include "astrometry/plate.h"
#include "astrometry/zero_point.h"
#include "detect/detect.h"
#include "movers/brightness_filter.h"
#include "movers/linker.h"
#include "movers/stack_search.h"
#include "movers/trail_position.h"
#include "movers/trail_search.h"
#include "session/c_numbers.h"
#include "session/cancel.h"
#include "session/parallel.h"
#include "session/run_log.h"
#include "session/settings.h"

namespace orvane {

namespace {

bool flag(const Settings& s, const char* key, double def) { return setting_number(s, key, def) != 0.0; }

// Working gain: the median of the images' header gains when the setting gives none.
void fill_gain_from_headers(Settings& work, const std::vector<Image>& images) {
    if (setting_number(work, "gain", 0.0) > 0.0) return;
    std::vector<double> gains;
    for (const auto& img : images)
        if (img.gain > 0.0 && std::isfinite(img.gain)) gains.push_back(img.gain);
    if (gains.empty()) return;
    char buf[64];
    snprintf_c(buf, sizeof buf, "%.6g", median_of(gains));
    work["gain"] = buf;
}

// Standard coordinates about (ra0, dec0). A star on the far side of the sky has no gnomonic
// image, so it gets NaN and takes part in no match: a catalogue handed the antipode of its
// field must not pass for the field itself.
std::vector<StandardCoord> project(const RefCatalog& stars, double ra0, double dec0) {
    std::vector<StandardCoord> out;
    out.reserve(stars.size());
    for (size_t i = 0; i < stars.size(); ++i) {
        const double ra = stars.ra[i], dec = stars.dec[i];
        if (on_near_side(ra, dec, ra0, dec0))
            out.push_back(sky_to_standard(ra, dec, ra0, dec0));
        else
            out.push_back({kNaN, kNaN});
    }
    return out;
}

// The early trail search, at once on a frame just detected, from the holder the detection
// filled; false when the detection left it empty (no matched-filter pass). Adds the search's
// wall time to `detection_seconds` (the detection's time includes the search). Runs on the
// frame's own worker; the log lines are written afterwards, in image order, by
// log_early_trail_search.
bool early_trail_search(Frame& f, const DetectionParams& params, const DeferredTrailInput& held,
                        double& detection_seconds, TrailTiming& t) {
    if (!held.filled) return false;
    const auto t0 = std::chrono::steady_clock::now();
    trail_search_now(f, params, held, t);
    detection_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

// The lines of an early trail search: trails left out and, with trail_debug, its timing.
void log_early_trail_search(std::vector<std::string>& log, size_t image_number,
                            double detection_seconds, const TrailTiming& t, bool trail_debug) {
    log_trails_left_out(log, image_number, t);
    if (trail_debug)
        log_line(log,
                 "trails image %zu: detection %.3f s; kernels %.3f s (%d), mask/components %.3f s "
                 "(%d comp., %d cand.), fits %.3f s (%d), replacement %.3f s; %d trail(s)",
                 image_number, detection_seconds, t.kernels_s, t.kernels, t.components_s,
                 t.components, t.candidates, t.fits_s, t.fits, t.replacement_s, t.trails);
}

// ---------------------------------------------------------------------------------------

struct Pipeline {
    const RefCatalog& stars;  // plate reference stars (bright ones removed)
    const std::vector<StandardCoord>& stars_std;  // about the field centre
    const PlateFitConfig& config;
    double field_ra, field_dec;
    bool plate_debug;
    RunResult& result;
    int reference = -1;

    // One visit of an unsolved frame in a sweep.
    void solve(size_t i) {
        std::vector<Frame>& frames = result.frames;
        Frame& f = frames[i];
        const size_t number = i + 1;
        AffineTransform initial;
        IdentifyResult id = identify_field_saturated(f, stars_std, stars.mag, config);
        if (id.ok) {
            initial = id.transform;
            if (std::isfinite(id.bright_cut))
                log_line(result.log, "image %zu: field identified with the catalogue stars "
                                     "brighter than %.1f mag left out", number, id.bright_cut);
        } else if (reference >= 0) {
            IdentifyResult al = align_on_solved(f, frames[static_cast<size_t>(reference)]);
            if (!al.ok) {
                log_line(result.log, "image %zu: field not identified (%zu detections)", number,
                         f.detections.size());
                return;
            }
            initial = transform_from_alignment(al.transform, frames[static_cast<size_t>(reference)].plate,
                                               field_ra, field_dec);
        } else {
            return;  // left for the second sweep
        }

        if (!fit_plate(f, initial, stars_std, stars, config)) {
            log_line(result.log, "image %zu: plate fit failed", number);
            return;
        }

        // Recentre on the image centre and fit again about the new tangent point.
        const double cx = (f.width - 1) * 0.5, cy = (f.height - 1) * 0.5;
        const SkyCoord centre = pixel_to_sky(f.plate, cx, cy);
        const std::vector<StandardCoord> centred = project(stars, centre.ra, centre.dec);
        std::vector<Point2> from, to;
        const PlateSolution& p = f.plate;
        for (size_t k = 0; k < p.matched_detections.size(); ++k) {
            if (k >= p.match_used.size() || !p.match_used[k]) continue;
            const auto d = static_cast<size_t>(p.matched_detections[k]);
            const auto s = static_cast<size_t>(p.matched_stars[k]);
            if (d >= f.detections.size() || s >= centred.size()) continue;
            from.push_back({f.detections[d].x, f.detections[d].y});
            to.push_back({centred[s].xi, centred[s].eta});
        }
        AffineTransform start;
        const bool refit = std::isfinite(centre.ra) && std::isfinite(centre.dec) &&
                           fit_affine(from, to, start) &&
                           fit_plate(f, start, centred, stars, config, centre.ra, centre.dec);
        if (!refit) {
            f.plate = PlateSolution{};  // the first fit was about the field centre only
            log_line(result.log, "image %zu: plate fit failed", number);
            return;
        }

        fit_zero_point(f, stars, config.saturation);
        if (plate_debug) log_reference_pairs(f, number, centred);
        f.solved = true;
        if (reference < 0) {
            reference = static_cast<int>(i);
            result.match_count = f.plate.nmatch;
        }
        f.seeing = frame_seeing(f);
        log_line(result.log,
                 "image %zu: %d/%d references, rms %.2f\"/%.2f\", ZP %.3f ± %.3f (%d), color "
                 "%+.4f/%+.4f \"/mag (%d)",
                 number, f.plate.nref, f.plate.nmatch, f.plate.fit_rms_xi, f.plate.fit_rms_eta,
                 f.plate.zero_point, f.plate.zero_point_sigma, f.plate.nphot, f.plate.color_xi,
                 f.plate.color_eta, f.plate.color_count);
    }

    // One "ref|" line per matched pair: residuals of the model (with its colour term)
    // against the star about the plate's tangent point.
    void log_reference_pairs(const Frame& f, size_t number, const std::vector<StandardCoord>& std_c) {
        const PlateSolution& p = f.plate;
        const double scale = 0.5 * (pixel_scale_x(p) + pixel_scale_y(p));
        for (size_t k = 0; k < p.matched_detections.size() && k < p.matched_stars.size(); ++k) {
            const auto di = static_cast<size_t>(p.matched_detections[k]);
            const auto si = static_cast<size_t>(p.matched_stars[k]);
            if (di >= f.detections.size() || si >= stars.size()) continue;
            const Detection& d = f.detections[di];
            const double colour = stars.has_color() ? stars.color[si] : kNaN;
            double c = colour - kReferenceColor;
            if (p.color_count <= 0 || !std::isfinite(c) || std::fabs(c) >= 3.0) c = 0.0;
            const StandardCoord m = pixel_to_standard(p, d.x, d.y);
            const double rxi = m.xi + p.color_xi * c - std_c[si].xi;
            const double reta = m.eta + p.color_eta * c - std_c[si].eta;
            const double cat_err = stars.has_err() && std::isfinite(stars.err[si]) ? stars.err[si]
                                                                                   : config.plate_cat_err;
            const bool used = k < p.match_used.size() && p.match_used[k];
            log_line(result.log, "ref|%zu|%.3f|%.3f|%.3f|%.3f|%.1f|%.2f|%+.4f|%+.4f|%d|%.4f|%.4f",
                     number, d.x, d.y, stars.mag[si], colour, d.snr, d.fwhm, rxi, reta,
                     used ? 1 : 0, centroid_sigma(d, scale, config.gain), cat_err);
        }
    }
};

// Offset of every solved frame from the reference frame: where the reference centre's sky
// position falls on the frame, minus the frame's centre. The position comes from the full
// plate model (the linear inverse refined by Newton steps): the linear part alone misplaces
// it by pixels on a plate of order 2 or 3, even on the reference frame itself.
void pixel_offsets(std::vector<Frame>& frames, int reference) {
    if (reference < 0) return;
    const Frame& r = frames[static_cast<size_t>(reference)];
    const SkyCoord c = pixel_to_sky(r.plate, (r.width - 1) * 0.5, (r.height - 1) * 0.5);
    for (Frame& f : frames) {
        if (!f.solved) continue;
        const PixelCoord p = sky_to_pixel(f.plate, c.ra, c.dec);
        if (!p.ok || !std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        f.offset_x = p.x - (f.width - 1) * 0.5;
        f.offset_y = p.y - (f.height - 1) * 0.5;
    }
}

// Status 2 for every detection used by the plate fit, 0 for all others.
void plate_star_status(std::vector<Frame>& frames) {
    for (Frame& f : frames) {
        f.detection_status.assign(f.detections.size(), 0);
        const PlateSolution& p = f.plate;
        for (size_t k = 0; k < p.matched_detections.size() && k < p.match_used.size(); ++k) {
            const int32_t d = p.matched_detections[k];
            if (p.match_used[k] && d >= 0 && static_cast<size_t>(d) < f.detections.size())
                f.detection_status[static_cast<size_t>(d)] = 2;
        }
    }
}

void log_detections(RunResult& result) {
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const Frame& f = result.frames[i];
        if (!f.solved) continue;
        for (size_t k = 0; k < f.detections.size(); ++k) {
            const Detection& d = f.detections[k];
            const SkyCoord s = pixel_to_sky(f.plate, d.x, d.y);
            const double mag = f.plate.zero_point - 2.5 * std::log10(std::max(1e-9, d.flux));
            const int status = k < f.detection_status.size() ? f.detection_status[k] : -1;
            log_line(result.log, "det|%zu|%.3f|%.3f|%.6f|%+.6f|%.1f|%.2f|%.2f|%d", i + 1, d.x, d.y,
                     s.ra, s.dec, d.snr, d.fwhm, mag, status);
        }
    }
}

}  // namespace

RunResult reduce_run(std::vector<Image> images, const RefCatalog& catalog, double field_ra,
                     double field_dec, const Session& session, bool search_movers) {
    RunResult result;
    Settings work = session.settings;
    fill_gain_from_headers(work, images);

    // Plate reference stars: none brighter than catalog_bright_mag.
    const RefCatalog stars =
        without_bright_stars(catalog, setting_number(work, "catalog_bright_mag", -99.0));
    const DetectionParams params = make_detection_params(work);
    const PlateFitConfig config =
        make_plate_fit_config(work, field_ra, field_dec, params.saturation, params.gain);
    result.gain = params.gain;
    const std::vector<StandardCoord> stars_std = project(stars, field_ra, field_dec);

    const bool trail_debug = flag(work, "trail_debug", 0.0);
    const bool late_trails = params.trail_detect && flag(work, "trail_late", 1.0);
    const bool plate_debug = flag(work, "plate_debug", 0.0);
    // The trail search's inputs per image: searched at once (early), or held until the
    // plates are solved (late), compact meanwhile so that they do not grow with the run.
    std::vector<DeferredTrailInput> holders(late_trails ? images.size() : 0);

    // Detection: the frames are independent until the plates, so they are detected side by
    // side; the log follows the image order.
    result.frames.reserve(images.size());
    for (Image& img : images) result.frames.emplace_back(std::move(img));
    images.clear();
    std::vector<double> elapsed(result.frames.size(), 0.0);
    std::vector<TrailTiming> early_timing(result.frames.size());
    std::vector<char> early_searched(result.frames.size(), 0);
    run_parallel(result.frames.size(), [&](size_t i) {
        check_cancel();
        Frame& f = result.frames[i];
        DeferredTrailInput early;
        DeferredTrailInput* held =
            late_trails ? &holders[i] : params.trail_detect ? &early : nullptr;
        f.detections = detect_frame(f, params, held, &elapsed[i]);
        if (late_trails)
            compact_trail_input(holders[i]);
        else
            early_searched[i] = early_trail_search(f, params, early, elapsed[i], early_timing[i]);
    });
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const Frame& f = result.frames[i];
        if (!std::isfinite(f.jd))
            log_line(result.log, "image %zu: no observation time in the header (DATE-OBS, "
                                 "MJD-OBS or OBSJD): set the time of this image", i + 1);
        if (f.pedestal > 0.0)
            log_line(result.log, "image %zu: %.0f ADU added to every pixel to keep the values "
                                 "below 0 of a subtracted sky", i + 1, f.pedestal);
        if (early_searched[i])
            log_early_trail_search(result.log, i + 1, elapsed[i], early_timing[i], trail_debug);
    }

    // Plate solutions in two sweeps; the first solved frame is the reference.
    Pipeline pipe{stars, stars_std, config, field_ra, field_dec, plate_debug, result};
    for (int sweep = 0; sweep < 2; ++sweep) {
        if (sweep == 1 && pipe.reference < 0) break;
        for (size_t i = 0; i < result.frames.size(); ++i) {
            check_cancel();
            if (!result.frames[i].solved) pipe.solve(i);
        }
    }

    pixel_offsets(result.frames, pipe.reference);
    plate_star_status(result.frames);

    check_cancel();
    if (late_trails) run_trail_stage(result.frames, stars, work, holders, trail_debug, result.log);
    holders.clear();

    if (search_movers) {
        result.movers = link_movers(result.frames, stars, work, result.log);
        check_cancel();
        stack_search(result.frames, stars, work, result.movers, result.log);
        check_cancel();
        trail_position_pass(result.frames, result.movers, stars, work, result.gain, result.log);
        check_cancel();
        brightness_filter(result.frames, result.movers);
    }

    if (plate_debug) log_detections(result);
    return result;
}

}  // namespace orvane
