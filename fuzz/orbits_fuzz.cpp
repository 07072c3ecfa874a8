// The Minor Planet Center's orbit files: the input is read both as MPCORB.DAT and as
// COMET.DAT (every line meets both readers), and every orbit read is then propagated and
// written out by the offline identification of a whole-sky field.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "fuzz_target.h"
#include "ident_fixture.h"
#include "orvane_engine.h"

namespace {

// A comet line in the layout of COMET.DAT: Hale-Bopp's with fields replaced, each given
// with its 1-based first column and the width of its field.
std::string comet(std::initializer_list<std::pair<size_t, std::string>> fields) {
    std::string line = ident_fixture::kHaleBopp;
    for (const auto& [column, text] : fields) line.replace(column - 1, text.size(), text);
    return line;
}

orvane_fuzz::Seeds seeds() {
    const std::string nl = "\n";
    const std::string mpcorb_header =
        "MINOR PLANET CENTER ORBIT DATABASE (MPCORB)\n"
        "Des'n     H     G   Epoch     M        Peri.      Node       Incl.       e            n  "
        "         a        Reference #Obs #Opp    Arc    rms  Perts   Computer\n" +
        std::string(160, '-') + nl;
    // Blank H and G and no readable name: the name is unpacked from the designation.
    const std::string provisional =
        "K04A12B               K245N  10.00000   20.00000   30.00000    5.00000  0.1000000  "
        "0.25000000   2.5000000";
    // A hyperbolic orbit, and a nearly circular one without magnitude parameters.
    const std::string borisov =
        comet({{1, "    CK19Q040"}, {15, "2019"}, {20, "12"}, {23, " 8.5548"}, {31, " 2.006548"},
               {42, "3.356633"}, {52, "209.1246"}, {62, "308.1481"}, {72, " 44.0527"},
               {92, "11.0"}, {103, "C/2019 Q4 (Borisov)    "}});
    const std::string sw1 =
        comet({{1, "0029P       "}, {15, "2019"}, {20, "03"}, {23, " 7.7416"}, {31, " 5.771918"},
               {42, "0.043919"}, {52, " 52.0113"}, {62, "312.4124"}, {72, "  9.3801"},
               {92, "    "}, {97, "    "}, {103, "29P/Schwassmann-Wachmann"}});
    return {
        {"simulated_mpcorb.dat", orvane_fuzz::simulated_field().mpcorb},
        {"MPCORB.DAT", mpcorb_header + ident_fixture::kCeres + "\r\n" + ident_fixture::kPallas + nl +
                           provisional + nl + nl},
        {"COMET.DAT", std::string(ident_fixture::kHaleBopp) + nl + ident_fixture::kPanstarrs +
                          "\r\n" + borisov + nl + sw1 + nl},
    };
}

// Midnight of 2026 March 18 UTC, the date of the simulated field.
constexpr double kDate = 2461117.5;

void run(const uint8_t* data, size_t size) {
    static const std::unique_ptr<Session, void (*)(Session*)> session(engine_create(), &engine_destroy);
    ORVANE_FUZZ_CHECK(session != nullptr);
    const std::string path = orvane_fuzz::input_file("orbits.dat", data, size);
    const int count = engine_load_orbits(session.get(), path.c_str(), path.c_str());
    ORVANE_FUZZ_CHECK(count >= 0);
    const char* json = engine_identify_position(session.get(), kDate, 175.65, 2.78, 180.0);
    ORVANE_FUZZ_CHECK(json != nullptr);
    // Names and designations come from the file: the answer must stay valid JSON.
    ORVANE_FUZZ_CHECK(orvane_fuzz::is_strict_json(json));
    ORVANE_FUZZ_CHECK(count > 0 || std::strcmp(json, "[]") == 0);
}

}  // namespace

ORVANE_FUZZ_TARGET(orbits, run, seeds)
