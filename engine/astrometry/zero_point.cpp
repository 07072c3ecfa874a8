// Photometric zero point with colour slope, seeing and plate quality.
#include "astrometry/zero_point.h"

#include <algorithm>
#include <cmath>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "session/constants.h"

namespace orvane {

// Each used pair gives a zero point (catalogue magnitude plus 2.5 log10 of the measured flux),
// which is sigma-clipped; a colour fit then replaces the level and scatter and sets a slope when
// it succeeds.
void fit_zero_point(Frame& frame, const RefCatalog& stars, double saturation) {
    PlateSolution& p = frame.plate;
    // Taking the shortest of the three arrays keeps the loop from indexing past any of them when
    // their lengths differ.
    const size_t npairs = std::min({p.matched_detections.size(), p.matched_stars.size(), p.match_used.size()});
    const bool has_color = stars.has_color();
    std::vector<double> zp, col;
    for (size_t i = 0; i < npairs; ++i) {
        if (!p.match_used[i]) continue;
        const int d = p.matched_detections[i];
        const int s = p.matched_stars[i];
        if (d < 0 || static_cast<size_t>(d) >= frame.detections.size() || s < 0 ||
            static_cast<size_t>(s) >= stars.size())
            continue;
        const Detection& det = frame.detections[static_cast<size_t>(d)];
        const double mag = stars.mag[static_cast<size_t>(s)];
        // The log needs a positive flux; a NaN peak also fails the saturation test, so those pairs
        // are skipped too.
        if (!(det.flux > 0.0) || !std::isfinite(det.flux) || !(det.peak < saturation) || !std::isfinite(mag))
            continue;
        // For example, magnitude 12.0 and flux 10000 give 12.0 + 2.5 * 4 = 22.0.
        zp.push_back(mag + 2.5 * std::log10(det.flux));
        // Colours are measured from kReferenceColor, so the fitted intercept is the zero point at
        // that colour.
        col.push_back(has_color ? stars.color[static_cast<size_t>(s)] - kReferenceColor : kNaN);
    }
    if (zp.empty()) return;

    const ClipResult clip = sigma_clip(zp, 3.0, 10);
    double level = clip.center;
    double scatter = clip.sigma;
    double slope = 0.0;

    // Colour slope.
    std::vector<char> mark(zp.size(), 0);
    size_t marked = 0;
    // A floor of 0.02 keeps the gate at least 0.06 when the clipped scatter is tiny.
    const double gate0 = 3.0 * std::max(0.02, scatter);
    for (size_t i = 0; i < zp.size(); ++i) {
        mark[i] = std::isfinite(col[i]) && std::fabs(col[i]) < 3.0 && std::fabs(zp[i] - level) < gate0;
        marked += mark[i] ? 1 : 0;
    }
    if (marked > 9) {
        double P = 0.0, O = 0.0, v = 0.0;
        bool done = true;
        for (int it = 0; it < 5; ++it) {
            double n = 0.0, sc = 0.0, sz = 0.0, scz = 0.0, scc = 0.0;
            for (size_t i = 0; i < zp.size(); ++i) {
                if (!mark[i]) continue;
                n += 1.0;
                sc += col[i];
                sz += zp[i];
                scz += col[i] * zp[i];
                scc += col[i] * col[i];
            }
            // With fewer than ten marked stars or a colour variance under 0.04 (spread below 0.2),
            // the slope is not fitted and the clipped level stays.
            if (n < 10.0 || scc / n - (sc / n) * (sc / n) < 0.04) {
                done = false;
                break;
            }
            // This is an ordinary least-squares line of zero point against colour over the marked
            // stars.
            O = (n * scz - sc * sz) / (n * scc - sc * sc);
            P = (sz - O * sc) / n;
            std::vector<double> dev;
            for (size_t i = 0; i < zp.size(); ++i)
                if (std::isfinite(col[i])) dev.push_back(std::fabs(zp[i] - P - O * col[i]));
            v = kMadToSigma * median_of(std::move(dev));
            const double gate = 3.0 * std::max(0.02, v);
            for (size_t i = 0; i < zp.size(); ++i)
                mark[i] = std::isfinite(col[i]) && std::fabs(col[i]) < 3.0 &&
                          std::fabs(zp[i] - P - O * col[i]) < gate;
        }
        // The fit is adopted only if all five passes ran and its results are finite.
        if (done && std::isfinite(P) && std::isfinite(O) && std::isfinite(v)) {
            level = P;
            scatter = v;
            slope = O;
        }
    }
    // nphot is the clip count, even when the colour fit is adopted.
    p.nphot = clip.count;
    p.zero_point = level;
    p.zero_point_sigma = scatter;
    p.zero_point_sigma2 = scatter;
    p.color_term = slope;
}

double frame_seeing(const Frame& frame) {
    const PlateSolution& p = frame.plate;
    const size_t npairs = std::min(p.matched_detections.size(), p.match_used.size());
    std::vector<double> fw;
    for (size_t i = 0; i < npairs; ++i) {
        if (!p.match_used[i]) continue;
        const int d = p.matched_detections[i];
        if (d < 0 || static_cast<size_t>(d) >= frame.detections.size()) continue;
        const double f = frame.detections[static_cast<size_t>(d)].fwhm;
        if (std::isfinite(f)) fw.push_back(f);
    }
    if (fw.empty()) return 0.0;
    // For example, a median of 2.4 px at 1.5 per pixel gives 3.6.
    return median_of(std::move(fw)) * 0.5 * (pixel_scale_x(p) + pixel_scale_y(p));
}

std::string plate_quality(const Frame& frame) {
    const PlateSolution& p = frame.plate;
    if (p.nref <= 5) return "few stars";
    // For example, rms values of 0.3 and 0.5 average 0.4, which is "good".
    const double r = 0.5 * (p.rms_ra + p.rms_dec);
    if (r < 0.25) return "excellent";
    if (r < 0.6) return "good";
    return "poor";
}

}  // namespace orvane
