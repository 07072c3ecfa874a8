/*
 * Reads a diagnostic track from a setting of five numbers and predicts where it is at any time,
 * moving linearly on the tangent plane at its reference position.
 */
#include "movers/track_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace orvane {

SkyCoord TrackProbe::at(double at_jd) const {
    // The motion is in arcsec per hour, so the day difference is turned into hours before the
    // tangent-plane offsets are scaled.
    const double hours = (at_jd - jd) * 24.0;
    return standard_to_sky(dra * hours, ddec * hours, ra, dec);
}

TrackProbe read_track_probe(const Settings& settings, const char* key) {
    TrackProbe out;
    const std::string text = setting_text(settings, key);
    double v[5];
    if (!text.empty() &&
        std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5 &&
        std::all_of(v, v + 5, [](double x) { return std::isfinite(x); })) {
        out.set = true;
        out.ra = v[0];
        out.dec = v[1];
        out.jd = v[2];
        out.dra = v[3];
        out.ddec = v[4];
    }
    return out;
}

}  // namespace orvane
