/*
 * Writes the photometric table. Header values come straight from the settings, and rows follow the
 * movers' order. Only the time decides whether a measurement is written. Unknown or too-wide
 * numbers become blanks of their column width, so the columns stay aligned.
 */
#include "phot_report.h"

#include <cmath>
#include <cstdio>

#include "reports/designations.h"
#include "reports/formats.h"
#include "session/c_numbers.h"
#include "session/settings.h"

namespace orvane {

ReportText photometric_report(const Session& s, const std::vector<ReportMover>& movers) {
    ReportText r;
    const Settings& st = s.settings;
    const std::string rule(63, '-');
    auto line = [&](const std::string& l) { r.text += l + "\r\n"; };
    line("OBSERVER:    " + report_setting(st, "observer", 0, "", r.problems));
    line("OBS CODE:    " + report_setting(st, "mpc_code", 0, "", r.problems));
    // Uses the stored aperture and design settings directly, with the aperture to one decimal.
    line("TELESCOPE:   " + fixed(setting_number(st, "telescope_aperture_m"), 1) + "m " +
         report_setting(st, "telescope_design", 0, "", r.problems));
    line("EXPOSURE JD: Mid-exposure, not corrected for light time");
    line(rule);
    line("      JD         mag     Flt   SNR    ZeroPt      Cat   Design.");
    line(rule);

    for (size_t k = 0; k < movers.size(); ++k) {
        const ReportMover& mv = movers[k];
        const std::string designation = psv_clean(mv.designation);
        const std::string trksub = temporary_designation(mv, static_cast<long>(k));
        for (const Measurement& m : mv.measurements) {
            const std::string name = measurement_name(mv, trksub, m);
            // A magnitude needs no sky position, so an unsolved plate still yields a row.
            const std::string why = unreportable_time(m);
            if (!why.empty()) {
                r.problems.push_back(name + ": " + why + " — left out");
                continue;
            }
            if (!std::isfinite(m.mag)) r.problems.push_back(name + ": no magnitude — left blank");
            const Frame* f = frame_of(s.frames, m);
            // A non-positive SNR falls back to the peak SNR; a measurement without a valid frame
            // gets a blank zero point.
            const double snr = m.snr > 0 ? m.snr : m.peak_snr;
            const double zp = f ? f->plate.zero_point : kNaN;
            char jd[64];
            snprintf_c(jd, sizeof jd, "%.5f", m.jd);
            // The last column is the cleaned designation itself, so a mover without one leaves it
            // blank; trkSub only names it in the problems.
            line(std::string(jd) + "   " + fit_number(m.mag, 6, 3) + " Gr C  " + fit_number(snr, 6, 2) +
                 "   " + fit_number(zp, 6, 3) + "    Gaia3   " + designation);
        }
    }
    line("----- end -----");
    return r;
}

}  // namespace orvane
