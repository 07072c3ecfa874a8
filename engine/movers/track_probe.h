// A track followed through a run for diagnosis (settings link_probe and stack_probe): the
// stages log what they see along it. The setting holds five numbers, "RA Dec JD dRA dDec":
// the position (degrees) at Julian date JD and the motion on the tangent plane there (arcsec
// per hour).
#pragma once

#include "astrometry/plate.h"
#include "session/settings.h"

namespace orvane {

struct TrackProbe {
    bool set = false;  // the setting held five finite numbers
    double ra = 0.0, dec = 0.0, jd = 0.0;
    double dra = 0.0, ddec = 0.0;

    // Where the track is at Julian date `at_jd`.
    SkyCoord at(double at_jd) const;
};

// The probe of setting `key`; not set when the setting is empty or not five finite numbers.
TrackProbe read_track_probe(const Settings& settings, const char* key);

}  // namespace orvane
