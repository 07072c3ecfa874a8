/*
 * Builds a shift-and-stack image by placing each usable frame on the reference frame's pixel grid
 * through its plate, offset by the trial motion, and combining the frames per pixel. The first
 * usable frame is the reference. Placements are computed first. A full resampling pass then gives
 * each frame's background, and a second pass resamples the frames again row by row to combine
 * them. The output keeps the reference's grid, plate and time.
 */
#include "movers/track_stack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "astrometry/plate.h"
#include "detect/detect.h"
#include "session/constants.h"

namespace orvane {

namespace {

// Where the reference grid lands on one frame: output pixel p reads the frame at
// at + m (p - centre); m is the frame's linear map of sky-fixed points from the reference
// grid (the identity for frames that are only shifted).
struct Placement {
    const Frame* frame = nullptr;
    double at_x = 0.0, at_y = 0.0;
    double m11 = 1.0, m12 = 0.0, m21 = 0.0, m22 = 1.0;
    // The median of the frame's resampled values, or NaN when none fall on the frame; a NaN
    // background keeps the frame out of every combined pixel.
    double background = 0.0;
};

// A frame joins only when it is solved and not already a stack, its buffer matches its size, its
// plate has at least three terms per axis and its time is finite.
bool usable(const Frame& f) {
    return f.solved && !f.stacked && f.width > 0 && f.height > 0 &&
           f.pixels.size() == static_cast<size_t>(f.width) * static_cast<size_t>(f.height) &&
           f.plate.xi_terms.size() >= 3 && f.plate.eta_terms.size() >= 3 && std::isfinite(f.jd);
}

// Bilinear value of the 16-bit pixels at (x, y); NaN off the frame (beyond a rounding
// error of the plate inversions).
float sample(const Frame& f, double x, double y) {
    // The tolerance lets samples that land a rounding error outside the frame still read the edge,
    // after clamping.
    constexpr double kEdge = 1e-6;
    if (!(x >= -kEdge && y >= -kEdge && x <= f.width - 1 + kEdge && y <= f.height - 1 + kEdge))
        return std::numeric_limits<float>::quiet_NaN();
    x = std::clamp(x, 0.0, f.width - 1.0);
    y = std::clamp(y, 0.0, f.height - 1.0);
    // x0 is capped at width-2 so that x1 stays a separate column. Example: x = width-1 gives x0 =
    // width-2 and fx = 1, which reads the last column exactly.
    const int x0 = std::min(static_cast<int>(x), std::max(0, f.width - 2));
    const int y0 = std::min(static_cast<int>(y), std::max(0, f.height - 2));
    const int x1 = std::min(x0 + 1, f.width - 1), y1 = std::min(y0 + 1, f.height - 1);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int i, int j) { return static_cast<double>(f.pixels[static_cast<size_t>(j) * f.width + i]); };
    return static_cast<float>((1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x1, y0) +
                              (1 - fx) * fy * at(x0, y1) + fx * fy * at(x1, y1));
}

// One output row of a frame: width values, NaN where the frame does not reach.
void resample_row(const Placement& p, int y, double cx, double cy, int width, std::vector<float>& row) {
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
        const double dx = x - cx;
        // The offset from the output centre goes through the frame's matrix, so differences in
        // rotation and scale between plates are followed.
        row[static_cast<size_t>(x)] = sample(*p.frame, p.at_x + p.m11 * dx + p.m12 * dy, p.at_y + p.m21 * dx + p.m22 * dy);
    }
}

// Median of the values (reordered); the mean of the two middle values for an even count.
double median_in_place(std::vector<float>& values) {
    // For an even count, nth_element leaves the lower half before mid, so its maximum is the lower
    // middle value. Example: {4,1,3,2} gives 3 and 2, so the median is 2.5. Both callers pass only
    // non-empty vectors.
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    double m = *mid;
    if (values.size() % 2 == 0) m = 0.5 * (m + *std::max_element(values.begin(), mid));
    return m;
}

}  // namespace

bool track_stack_frame(const std::vector<Frame>& frames, double rate, double pa_deg, StackMode mode, Frame& out,
                       int& used) {
    // used is cleared first, so every false return reports zero frames.
    used = 0;
    if (!std::isfinite(rate) || !std::isfinite(pa_deg)) return false;
    const Frame* ref = nullptr;
    for (const Frame& f : frames)
        if (usable(f)) {
            ref = &f;
            break;
        }
    if (!ref) return false;
    const int w = ref->width, h = ref->height;
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
    // The sky points at the grid centre and one pixel right and one pixel down fix where the
    // reference grid's axes fall on each frame.
    const SkyCoord centre = pixel_to_sky(ref->plate, cx, cy);
    const SkyCoord right = pixel_to_sky(ref->plate, cx + 1.0, cy);
    const SkyCoord down = pixel_to_sky(ref->plate, cx, cy + 1.0);
    const double pa = pa_deg * kDegToRad;

    std::vector<Placement> placements;
    double exposure = 0.0;
    for (const Frame& f : frames) {
        if (!usable(f)) continue;
        // rate is in arcsec per minute and jd in days, so ×1440 turns days into minutes. Example:
        // 0.5 arcsec/min over 0.01 days gives 7.2 arcsec.
        const double d = rate * (f.jd - ref->jd) * 1440.0;  // arcsec
        // The position angle is east of north, so the east offset is d·sin(pa) and the north
        // offset is d·cos(pa).
        const SkyCoord moved = standard_to_sky(d * std::sin(pa), d * std::cos(pa), centre.ra, centre.dec);
        const PixelCoord at = sky_to_pixel(f.plate, moved.ra, moved.dec);
        const PixelCoord c0 = sky_to_pixel(f.plate, centre.ra, centre.dec);
        const PixelCoord cr = sky_to_pixel(f.plate, right.ra, right.dec);
        const PixelCoord cd = sky_to_pixel(f.plate, down.ra, down.dec);
        // The frame is skipped when any of the four points fails to project through its plate.
        if (!at.ok || !c0.ok || !cr.ok || !cd.ok) continue;
        Placement p;
        p.frame = &f;
        // The reference keeps the identity map and the exact centre, with no plate round trip.
        if (&f == ref) {  // the reference grid itself, exactly
            p.at_x = cx;
            p.at_y = cy;
            placements.push_back(p);
            exposure += f.exposure;
            continue;
        }
        p.at_x = at.x;
        p.at_y = at.y;
        // The matrix columns are the frame-pixel steps for one reference pixel in x and in y,
        // which is linear around the centre.
        p.m11 = cr.x - c0.x;
        p.m21 = cr.y - c0.y;
        p.m12 = cd.x - c0.x;
        p.m22 = cd.y - c0.y;
        if (!std::isfinite(p.at_x + p.at_y + p.m11 + p.m12 + p.m21 + p.m22)) continue;
        placements.push_back(p);
        exposure += f.exposure;
    }
    if (placements.empty()) return false;

    // Each frame's background: the median of its resampled values.
    std::vector<float> row(static_cast<size_t>(w));
    std::vector<double> levels;
    for (Placement& p : placements) {
        std::vector<float> values;
        values.reserve(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            resample_row(p, y, cx, cy, w, row);
            for (float v : row)
                if (std::isfinite(v)) values.push_back(v);
        }
        p.background = values.empty() ? kNaN : median_in_place(values);
        if (std::isfinite(p.background)) levels.push_back(p.background);
    }
    if (levels.empty()) return false;
    // In Sum mode the median of the frame backgrounds is added back, so the stack keeps a sky
    // level like that of one frame.
    const double level = median_of(levels);

    // Combination, row by row over the frames.
    const size_t n = placements.size();
    // One resampled row per frame is held at a time, so memory is one output image plus n rows.
    std::vector<float> rows(n * static_cast<size_t>(w));
    std::vector<float> combined(static_cast<size_t>(w) * h, std::numeric_limits<float>::quiet_NaN());
    std::vector<double> present;
    for (int y = 0; y < h; ++y) {
        for (size_t k = 0; k < n; ++k) {
            resample_row(placements[k], y, cx, cy, w, row);
            std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(k * w));
        }
        for (int x = 0; x < w; ++x) {
            present.clear();
            double sum = 0.0;
            for (size_t k = 0; k < n; ++k) {
                const float v = rows[k * w + static_cast<size_t>(x)];
                if (!std::isfinite(v) || !std::isfinite(placements[k].background)) continue;
                present.push_back(v);
                // In Sum mode each frame's own background is removed, so frames with different
                // skies add only their signal.
                sum += mode == StackMode::Sum ? v - placements[k].background : v;
            }
            // Pixels that no frame reaches stay NaN until they are filled below.
            if (present.empty()) continue;
            double value = sum;
            if (mode == StackMode::Sum) value = sum + level;
            else if (mode == StackMode::Mean) value = sum / static_cast<double>(present.size());
            else value = median_of(present);
            combined[static_cast<size_t>(y) * w + x] = static_cast<float>(value);
        }
    }
    std::vector<float> finite;
    for (float v : combined)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return false;
    // Gaps are filled with the median of the combined pixels.
    const double fill = median_in_place(finite);
    finite = {};

    out = Frame{};
    out.width = w;
    out.height = h;
    out.pixels.resize(combined.size());
    for (size_t q = 0; q < combined.size(); ++q) {
        const double v = std::isfinite(combined[q]) ? combined[q] : fill;
        // Values are rounded and clipped to 16 bits. Example: five frames, each 2000 above a 1000
        // background, give 11000; large sums saturate at 65535.
        out.pixels[q] = v <= 0.0 ? 0 : static_cast<uint16_t>(std::min(65535.0, std::round(v)));
    }
    out.jd = ref->jd;
    out.exposure = exposure;
    out.gain = ref->gain;
    // used counts every placed frame, including any whose background was NaN.
    used = static_cast<int>(n);
    out.path = "stack(" + std::to_string(n) + ")";
    // The plate and time are those of the reference, so positions measured on the stack refer to
    // the reference epoch.
    out.plate = ref->plate;
    out.solved = true;
    out.seeing = ref->seeing;
    out.offset_x = ref->offset_x;
    out.offset_y = ref->offset_y;
    out.stacked = true;
    return true;
}

}  // namespace orvane
