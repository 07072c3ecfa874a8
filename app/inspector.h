// "What is this?": what the services say about one clicked sky position.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "online_services.h"

namespace orvane_app {

// What each service answered about the position.
struct InspectionAnswers {
    bool skybot_answered = false;
    std::vector<KnownObject> skybot;  // nearest first
    bool vsx_answered = false;
    std::vector<TextRow> vsx;         // Name, Type, max, min, Period
    bool gaia_answered = false;
    std::vector<TextRow> gaia;        // _r, Gmag, BP-RP, Plx
    bool simbad_answered = false;
    std::vector<TextRow> simbad;      // main_id, otype, d
};

struct InspectionResult {
    std::string title, subtitle;
    std::vector<std::pair<std::string, std::string>> rows;  // (source, text)
    std::array<float, 4> color{};
};

// The most telling answer first: an asteroid, a variable star, a database object, a Gaia star;
// "No network answer" when no service answered, else "Nothing known here".
InspectionResult explain_position(const InspectionAnswers& a);

// Asks the four services about (ra, dec) at jd, each with the cancel flag, in the order SkyBoT,
// VSX, Gaia DR3, SIMBAD (stops asking once cancel is set).
InspectionAnswers inspect_position(double jd, double ra, double dec, const std::string& observer,
                                   std::atomic<bool>* cancel);

// Closes the card; a lookup still on its way is stopped and its result dropped.
void close_inspector();

}  // namespace orvane_app
