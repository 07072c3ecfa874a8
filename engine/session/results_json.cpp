/*
 * Turns a session into the JSON texts and preview image its callers read. results_json lists every
 * frame with its plate fit, detections and matched references. It then lists the automatic and
 * then the manual movers with their measurements, taking tracklet names from gather_report_movers
 * and report_indices, and build_results_json stores the text in the session. detections_json
 * describes one frame's detections with sky position, magnitude and a type letter from
 * detection_types. frame_preview_rgba stretches a frame's pixels into grey RGBA.
 */
#include "session/results_json.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "astrometry/plate.h"
#include "image/obs_time.h"
#include "session/json_text.h"
#include "reports/designations.h"
#include "reports/formats.h"
#include "reports/uncertainty.h"
#include "session/runner.h"

namespace orvane {

namespace {

void num(std::string& out, double v) { json_append_number(out, v); }

void integer(std::string& out, long long v) { out += std::to_string(v); }

// Writes the name unescaped, so it takes only literal key names without quotes or backslashes.
void key(std::string& out, const char* name) {
    out += '"';
    out += name;
    out += "\":";
}

void frame_object(std::string& out, const Frame& f) {
    const PlateSolution& p = f.plate;
    out += '{';
    key(out, "name");
    json_append_string(out, file_name_of(f.path));
    out += ',';
    key(out, "time");
    json_append_string(out, iso_time(f.jd));
    out += ',';
    key(out, "jd");
    num(out, f.jd);
    out += ',';
    key(out, "ndet");
    integer(out, static_cast<long long>(f.detections.size()));
    out += ',';
    key(out, "nref");
    integer(out, p.nref);
    out += ',';
    key(out, "nmatch");
    integer(out, p.nmatch);
    out += ',';
    key(out, "dra");
    num(out, p.rms_ra);
    out += ',';
    key(out, "dde");
    num(out, p.rms_dec);
    out += ',';
    key(out, "zp");
    num(out, p.zero_point);
    out += ',';
    key(out, "nphot");
    integer(out, p.nphot);
    out += ',';
    key(out, "seeing");
    num(out, f.seeing);
    out += ',';
    key(out, "w");
    integer(out, f.width);
    out += ',';
    key(out, "h");
    integer(out, f.height);
    out += ',';
    key(out, "stacked");
    out += f.stacked ? "true" : "false";
    out += ',';
    key(out, "dets");
    out += '[';
    for (size_t i = 0; i < f.detections.size(); ++i) {
        if (i) out += ',';
        out += '[';
        num(out, f.detections[i].x);
        out += ',';
        num(out, f.detections[i].y);
        out += ']';
    }
    out += "],";
    key(out, "refs");
    out += '[';
    for (size_t i = 0; i < p.matched_detections.size(); ++i) {
        if (i) out += ',';
        const int32_t d = p.matched_detections[i];
        // A matched index outside the detections is written as null coordinates, since NaN becomes
        // null. The third value is 1 when the match was used in the fit.
        const bool valid = d >= 0 && static_cast<size_t>(d) < f.detections.size();
        out += '[';
        num(out, valid ? f.detections[static_cast<size_t>(d)].x : kNaN);
        out += ',';
        num(out, valid ? f.detections[static_cast<size_t>(d)].y : kNaN);
        out += ',';
        out += (i < p.match_used.size() && p.match_used[i]) ? '1' : '0';
        out += ']';
    }
    out += "]}";
}

void mover_object(std::string& out, const Session& s, const Mover& mv, size_t k, bool manual,
                  const std::string& trksub) {
    out += '{';
    key(out, "desig");
    json_append_string(out, mv.designation);
    out += ',';
    key(out, "trksub");
    json_append_string(out, trksub);
    out += ',';
    key(out, "manual");
    out += manual ? "true" : "false";
    out += ',';
    key(out, "rate");
    num(out, mv.rate);
    out += ',';
    key(out, "pa");
    num(out, mv.position_angle);
    out += ',';
    key(out, "meas");
    out += '[';
    bool first = true;
    for (const auto& m : mv.measurements) {
        if (!first) out += ',';
        first = false;
        // The combined index k (automatic movers first) and the frame number together key the
        // session's note overrides and exclusions.
        const MoverFrameKey mk{static_cast<int32_t>(k), m.frame};
        const bool frame_ok = m.frame >= 0 && static_cast<size_t>(m.frame) < s.frames.size();

        out += '{';
        key(out, "frame");
        integer(out, m.frame);
        out += ',';
        key(out, "x");
        num(out, m.x);
        out += ',';
        key(out, "y");
        num(out, m.y);
        out += ',';
        key(out, "ra");
        json_append_string(out, format_ra(m.ra, false));
        out += ',';
        key(out, "dec");
        json_append_string(out, format_dec(m.dec, false));
        out += ',';
        key(out, "mag");
        // A non-finite magnitude is written as 0 rather than null.
        num(out, std::isfinite(m.mag) ? m.mag : 0.0);
        out += ',';
        key(out, "rad");
        num(out, m.ra);
        out += ',';
        key(out, "decd");
        num(out, m.dec);
        out += ',';
        key(out, "jd");
        num(out, m.jd);
        out += ',';
        key(out, "time");
        json_append_string(out, iso_time(m.jd));
        out += ',';
        key(out, "note");
        auto note = s.note_overrides.find(mk);
        json_append_string(out, note != s.note_overrides.end() ? note->second : m.note);
        out += ',';
        key(out, "excluded");
        auto ex = s.exclusions.find(mk);
        out += (ex != s.exclusions.end() && ex->second) ? "true" : "false";
        out += ',';
        key(out, "trksub");
        json_append_string(out, trksub);
        out += ',';
        PositionUncertainty u;
        double trail_len = kNaN;
        // Both the uncertainty and the trail length need a valid frame; otherwise trail_len stays
        // NaN and is written as null. A trail of 10 pixels on a plate with scales 1.2 and 1.4
        // gives 0.5 × 10 × 2.6 = 13, and no trail gives 0.
        if (frame_ok) {
            u = position_uncertainty(s.frames, mv, m, s);
            const PlateSolution& p = s.frames[static_cast<size_t>(m.frame)].plate;
            trail_len = m.trail_length > 0
                            ? 0.5 * m.trail_length * (pixel_scale_x(p) + pixel_scale_y(p))
                            : 0.0;
        }
        key(out, "sig_ra");
        num(out, u.sig_ra);
        out += ',';
        key(out, "sig_dec");
        num(out, u.sig_dec);
        out += ',';
        key(out, "trail_len");
        num(out, trail_len);
        out += ',';
        key(out, "remarks");
        json_append_string(out, m.remarks);
        out += '}';
    }
    out += "]}";
}

}  // namespace

std::string results_json(const Session& s) {
    std::string out;
    out.reserve(4096);
    out += '{';
    key(out, "catalog");
    integer(out, static_cast<long long>(s.catalog.ra.size()));
    out += ',';
    key(out, "frames");
    out += '[';
    for (size_t i = 0; i < s.frames.size(); ++i) {
        if (i) out += ',';
        frame_object(out, s.frames[i]);
    }
    out += "],";
    key(out, "movers");
    out += '[';

    // Report indices follow gather_report_movers: movers with a measurement left.
    const std::vector<ReportMover> reported = gather_report_movers(s);
    const std::vector<long> index = report_indices(s);
    const size_t nauto = s.movers.size();
    // Entries below nauto are automatic movers, and the rest are manual movers at k - nauto. An
    // index that is negative or past the reported list leaves the tracklet name empty.
    for (size_t k = 0; k < index.size(); ++k) {
        if (k) out += ',';
        const bool manual = k >= nauto;
        const Mover& mv = manual ? s.manual_movers[k - nauto] : s.movers[k];
        std::string trksub;
        if (index[k] >= 0 && static_cast<size_t>(index[k]) < reported.size())
            trksub = temporary_designation(reported[static_cast<size_t>(index[k])], index[k]);
        mover_object(out, s, mv, k, manual, trksub);
    }
    out += "]}";
    return out;
}

void build_results_json(Session& s) {
    // The text is built into a local first, so an exception leaves the previous json_text in
    // place.
    std::string doc = results_json(s);
    s.json_text = std::move(doc);
}

// Assigns letters by rising precedence, each later step overwriting the one before. The letters
// are: ? for unknown; S for status 1 or 2; T for status 3; L for a trailed detection; R or r for a
// reference used or not used in the fit; and M for a mover's detection on a frame that is not
// stacked. Out-of-range indices in the plate or mover lists are skipped.
std::vector<char> detection_types(const Session& s, size_t frame) {
    const Frame& f = s.frames.at(frame);
    const size_t n = f.detections.size();
    std::vector<char> t(n, '?');
    for (size_t i = 0; i < n; ++i) {
        if (i < f.detection_status.size()) {
            const int st = f.detection_status[i];
            if (st == 1 || st == 2) t[i] = 'S';
            else if (st == 3) t[i] = 'T';
        }
        if (f.detections[i].trail_length > 0) t[i] = 'L';
    }
    const PlateSolution& p = f.plate;
    for (size_t j = 0; j < p.matched_detections.size(); ++j) {
        const int32_t d = p.matched_detections[j];
        if (d < 0 || static_cast<size_t>(d) >= n) continue;
        t[static_cast<size_t>(d)] = (j < p.match_used.size() && p.match_used[j]) ? 'R' : 'r';
    }
    if (!f.stacked) {
        for (const auto& mv : s.movers) {
            if (frame >= mv.detections.size()) continue;
            const int32_t d = mv.detections[frame];
            if (d < 0 || static_cast<size_t>(d) >= n) continue;
            t[static_cast<size_t>(d)] = 'M';
        }
    }
    return t;
}

std::string detections_json(const Session& s, size_t frame) {
    const Frame& f = s.frames.at(frame);
    const PlateSolution& p = f.plate;
    const std::vector<char> types = detection_types(s, frame);
    double fwhm_scale = 0.0;
    // The square root of the absolute determinant of the linear plate terms turns a pixel length
    // into a plate length. With xi terms 0.0003 and 0 and eta terms 0 and 0.0003, the scale is
    // 0.0003, so a FWHM of 3 pixels gives 0.0009.
    if (f.solved && p.xi_terms.size() >= 3 && p.eta_terms.size() >= 3)
        fwhm_scale = std::sqrt(std::fabs(p.xi_terms[1] * p.eta_terms[2] -
                                         p.xi_terms[2] * p.eta_terms[1]));
    std::string out;
    out.reserve(64 + f.detections.size() * 160);
    out += '[';
    for (size_t i = 0; i < f.detections.size(); ++i) {
        const Detection& d = f.detections[i];
        if (i) out += ',';
        // An unsolved frame gives 0 for position, magnitude and FWHM, and a solved one with a flux
        // of zero or less keeps magnitude 0. With zero point 25 and flux 1000, the magnitude is 25
        // - 2.5 × 3 = 17.5.
        double ra = 0.0, dec = 0.0, mag = 0.0;
        if (f.solved) {
            const SkyCoord sky = pixel_to_sky(p, d.x, d.y);
            ra = sky.ra;
            dec = sky.dec;
            if (d.flux > 0) mag = p.zero_point - 2.5 * std::log10(d.flux);
        }
        out += '{';
        key(out, "x");
        num(out, d.x);
        out += ',';
        key(out, "y");
        num(out, d.y);
        out += ',';
        key(out, "ra");
        num(out, ra);
        out += ',';
        key(out, "dec");
        num(out, dec);
        out += ',';
        key(out, "mag");
        num(out, mag);
        out += ',';
        key(out, "snr");
        num(out, d.peak_snr);
        out += ',';
        key(out, "fwhm");
        num(out, f.solved ? d.fwhm * fwhm_scale : 0.0);
        out += ',';
        key(out, "fit");
        num(out, d.fit_rms);
        out += ',';
        key(out, "flux");
        num(out, d.flux);
        out += ',';
        key(out, "type");
        out += '"';
        out += types[i];
        out += "\"}";
    }
    out += ']';
    return out;
}

// rgba must hold 4 bytes for each of the first n pixels, where n is the smaller of the pixel count
// and width × height.
void frame_preview_rgba(const Frame& f, unsigned char* rgba) {
    const size_t n = std::min(f.pixels.size(), static_cast<size_t>(std::max(f.width, 0)) *
                                                   static_cast<size_t>(std::max(f.height, 0)));
    if (n == 0 || !rgba) return;
    // nth_element reorders its range, so the work is done on a copy. The second call finds the
    // 99.5th percentile without a full sort.
    std::vector<uint16_t> work(f.pixels.begin(), f.pixels.begin() + static_cast<long>(n));
    std::nth_element(work.begin(), work.begin() + static_cast<long>(n / 2), work.end());
    const double median = work[n / 2];
    size_t hi = static_cast<size_t>(std::floor(0.995 * static_cast<double>(n)));
    if (hi >= n) hi = n - 1;
    std::nth_element(work.begin(), work.begin() + static_cast<long>(hi), work.end());
    const double p995 = work[hi];
    // Black sits below the median by 8% of the median-to-percentile span, white sits at the 99.5th
    // percentile, and a square root brightens faint levels. A median of 1000 and a percentile of
    // 2000 give black 920 and range 1080, so a pixel of 1190 maps to sqrt(0.25) × 255 = 127.
    const double black = median - (p995 - median) * 0.08;
    double white = p995;
    // A flat frame, whose percentile equals its median, would give a zero range; adding one unit
    // keeps the division defined.
    if (white <= black) white = black + 1.0;
    const double range = white - black;
    for (size_t i = 0; i < n; ++i) {
        const double v = (f.pixels[i] - black) / range;
        unsigned char level;
        if (v < 0) level = 0;
        else if (v > 1) level = 255;
        else level = static_cast<unsigned char>(static_cast<int>(std::sqrt(v) * 255.0));
        rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = level;
        rgba[4 * i + 3] = 255;
    }
}

}  // namespace orvane
