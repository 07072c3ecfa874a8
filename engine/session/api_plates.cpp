// Interface: sky and pixel conversions on solved frames, and measuring by hand.
#include <algorithm>
#include <cmath>
#include <exception>

#include "session/api_guard.h"
#include "astrometry/plate.h"
#include "detect/detect.h"
#include "orvane_engine.h"
#include "session/constants.h"
#include "session/results_json.h"
#include "session/settings.h"

using namespace orvane;

namespace {

// The frame when results are valid, the index is in range and the frame is solved.
const Frame* solved_frame(const Session& s, int frame) {
    if (!s.results_valid || frame < 0 || static_cast<size_t>(frame) >= s.frames.size()) return nullptr;
    const Frame& f = s.frames[static_cast<size_t>(frame)];
    // At least three terms per axis are needed, because measure_point reads terms 1 and 2 for the
    // pixel area.
    if (!f.solved || f.plate.xi_terms.size() < 3 || f.plate.eta_terms.size() < 3) return nullptr;
    return &f;
}

// Manual measurements use the run's gain unless the settings give one.
DetectionParams manual_params(const Session& s) {
    DetectionParams p = make_detection_params(s.settings);
    // The settings' gain wins only when it is a positive number; when it is missing, zero or
    // negative, the run's measured gain takes over if there is one, and otherwise the value from
    // make_detection_params stays.
    if (!(setting_number(s.settings, "gain", 0.0) > 0.0) && s.run_gain > 0.0) p.gain = s.run_gain;
    return p;
}

// Measures the source nearest to (x, y) on a solved frame and fills the out record.
bool measure_point(const Session& s, int frame, double x, double y, PointMeasurement& pm,
                   Detection& det) {
    const Frame* f = solved_frame(s, frame);
    // Non-finite click coordinates are rejected before any measuring.
    if (!f || !std::isfinite(x) || !std::isfinite(y)) return false;
    // measure_near settles on the nearest source, and everything below is taken at that
    // detection's centroid, not at the clicked point.
    if (!measure_near(*f, x, y, manual_params(s), det)) return false;
    const PlateSolution& p = f->plate;
    const SkyCoord sky = pixel_to_sky(p, det.x, det.y);
    if (!std::isfinite(sky.ra) || !std::isfinite(sky.dec)) return false;
    // The absolute determinant of the linear plate terms is the sky area of one pixel, and its
    // square root is the scale. For example, terms 1.5 and 0 on each axis give an area of 2.25 and
    // a scale of 1.5, so a 3 px FWHM becomes 4.5.
    const double area = std::fabs(p.xi_terms[1] * p.eta_terms[2] - p.xi_terms[2] * p.eta_terms[1]);
    pm.ra = sky.ra;
    pm.dec = sky.dec;
    // A zero or negative flux gives NaN rather than the log of a non-positive number.
    pm.mag = det.flux > 0.0 ? p.zero_point - 2.5 * std::log10(det.flux) : kNaN;
    pm.peak_snr = det.peak_snr;
    pm.fwhm_arcsec = det.fwhm * std::sqrt(area);
    pm.x = det.x;
    pm.y = det.y;
    pm.fit_rms = det.fit_rms;
    pm.flux = det.flux;
    pm.snr = det.snr;
    // These are the plate's fit residuals, replaced below by the source's own residual when it is
    // a matched reference star.
    pm.dxi = p.fit_rms_xi;
    pm.deta = p.fit_rms_eta;
    // Offset of the first matched reference whose detection is the measured source.
    const RefCatalog& cat = s.catalog;
    // The two lists are walked in parallel up to the shorter one, and out-of-range indices are
    // skipped.
    for (size_t k = 0; k < p.matched_detections.size() && k < p.matched_stars.size(); ++k) {
        const int32_t di = p.matched_detections[k];
        const int32_t si = p.matched_stars[k];
        if (di < 0 || static_cast<size_t>(di) >= f->detections.size()) continue;
        if (si < 0 || static_cast<size_t>(si) >= cat.size()) continue;
        const Detection& md = f->detections[static_cast<size_t>(di)];
        // This uses the same half-pixel tolerance that uncertainty.cpp uses for the same source;
        // the negated test also skips a NaN distance.
        if (!(std::hypot(md.x - det.x, md.y - det.y) <= 0.5)) continue;
        const StandardCoord model = pixel_to_standard(p, det.x, det.y);
        const StandardCoord star = sky_to_standard(cat.ra[static_cast<size_t>(si)],
                                                   cat.dec[static_cast<size_t>(si)], p.ra0, p.dec0);
        // The residual is the plate model minus the catalogue position, both in standard
        // coordinates about the plate centre.
        pm.dxi = model.xi - star.xi;
        pm.deta = model.eta - star.eta;
        break;
    }
    return true;
}

void update_manual_motion(Mover& m) {
    // Both values are zeroed first, so fewer than two measurements, or two at the same time, leave
    // no motion.
    m.rate = 0.0;
    m.position_angle = 0.0;
    if (m.measurements.size() < 2) return;
    const Measurement& a = m.measurements.front();
    const Measurement& b = m.measurements.back();
    // The rate comes only from the first and last measurements, which the caller's sort by time
    // makes the earliest and latest; dt is in minutes.
    const double dt = (b.jd - a.jd) * 1440.0;
    if (dt == 0.0 || !std::isfinite(dt)) return;
    const StandardCoord st = sky_to_standard(b.ra, b.dec, a.ra, a.dec);
    m.rate = std::hypot(st.xi, st.eta) / dt;
    // The angle is measured from north through east, so equal xi and eta give 45°; adding 360
    // before fmod turns -90° into 270°.
    m.position_angle = std::fmod(std::atan2(st.xi, st.eta) * 180.0 / kPi + 360.0, 360.0);
}

}  // namespace

extern "C" {

int engine_pixel_to_sky(Session* s, int frame, double x, double y, double* ra, double* dec) {
    return guarded(s, 0, [&](Session& ss) {
        const Frame* f = solved_frame(ss, frame);
        if (!f || !ra || !dec) return 0;
        const SkyCoord c = pixel_to_sky(f->plate, x, y);
        if (!std::isfinite(c.ra) || !std::isfinite(c.dec)) return 0;
        *ra = c.ra;
        *dec = c.dec;
        return 1;
    });
}

int engine_sky_to_pixel(Session* s, int frame, double ra, double dec, double* x, double* y) {
    return guarded(s, 0, [&](Session& ss) {
        const Frame* f = solved_frame(ss, frame);
        if (!f || !x || !y) return 0;
        const PixelCoord p = sky_to_pixel(f->plate, ra, dec);
        if (!p.ok || !std::isfinite(p.x) || !std::isfinite(p.y)) return 0;
        *x = p.x;
        *y = p.y;
        return 1;
    });
}

int engine_frame_center(Session* s, int frame, double* ra, double* dec) {
    return guarded(s, 0, [&](Session& ss) {
        const Frame* f = solved_frame(ss, frame);
        if (!f) return 0;
        // This reuses the exported conversion so that the null checks on ra and dec apply.
        return engine_pixel_to_sky(&ss, frame, f->width * 0.5, f->height * 0.5, ra, dec);
    });
}

int engine_measure_at(Session* s, int frame, double x, double y, PointMeasurement* out) {
    return guarded(s, 0, [&](Session& ss) {
        if (!out) return 0;
        // The result is built locally, so out is written only on success.
        PointMeasurement pm{};
        Detection det;
        if (!measure_point(ss, frame, x, y, pm, det)) return 0;
        *out = pm;
        return 1;
    });
}

int engine_add_manual(Session* s, int mover, int frame, double x, double y) {
    return guarded(s, -1, [&](Session& ss) {
        const size_t nauto = ss.movers.size();
        const size_t nmanual = ss.manual_movers.size();
        // A negative mover asks for a new manual mover; movers are numbered with the automatic
        // ones first and the manual ones after them.
        if (mover >= 0 && static_cast<size_t>(mover) >= nauto + nmanual) return -1;
        PointMeasurement pm{};
        Detection det;
        if (!measure_point(ss, frame, x, y, pm, det)) return -1;
        // measure_point succeeded, so the frame index is already known to be valid.
        const Frame& f = ss.frames[static_cast<size_t>(frame)];

        Measurement m;
        m.frame = frame;
        m.x = pm.x;
        m.y = pm.y;
        m.ra = pm.ra;
        m.dec = pm.dec;
        m.mag = pm.mag;
        m.flux = pm.flux;
        m.peak_snr = pm.peak_snr;
        m.snr = pm.snr;
        m.fwhm = pm.fwhm_arcsec;
        m.jd = f.jd;
        m.note = f.stacked ? "K" : "";
        m.remarks = "";

        // The new mover is created only after a successful measurement, so a failed click leaves
        // no empty mover behind.
        size_t index = static_cast<size_t>(mover);
        if (mover < 0) {
            Mover nm;
            nm.designation = ss.default_designation;
            ss.manual_movers.push_back(std::move(nm));
            // This is the new mover's number in the combined numbering, for example 3 automatic
            // movers and its being the first manual one give 3.
            index = nauto + ss.manual_movers.size() - 1;
        }
        const bool manual = index >= nauto;
        Mover& target = manual ? ss.manual_movers[index - nauto] : ss.movers[index];
        // A mover keeps one measurement per frame, so measuring the same frame again replaces the
        // earlier one.
        auto same = std::find_if(target.measurements.begin(), target.measurements.end(),
                                 [&](const Measurement& e) { return e.frame == frame; });
        if (same != target.measurements.end())
            *same = m;
        else
            target.measurements.push_back(m);
        // The stable sort keeps equal times in insertion order.
        std::stable_sort(target.measurements.begin(), target.measurements.end(),
                         [](const Measurement& a, const Measurement& b) { return a.jd < b.jd; });
        // Only manual movers get their motion recomputed here.
        if (manual) update_manual_motion(target);
        // The measurement is kept even if the document cannot be rebuilt (it then keeps
        // its previous text): a failure here must not report the added mover as lost.
        try {
            build_results_json(ss);
        } catch (const std::exception&) {
        }
        return static_cast<int>(index);
    });
}

}  // extern "C"
