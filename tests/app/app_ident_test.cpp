// identify_movers without an answer from SkyBoT: the bundled example's asteroids are named from
// the local orbits that the example carries, and listed as the known objects of the field.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_state.h"
#include "i18n.h"
#include "seams.h"
#include "session/session.h"

using namespace orvane_app;

namespace {

const std::string kExample = std::string(ORVANE_BINARY_DIR) + "/bin/assets/example/";

// A moving object at the place where the example puts A1 on the first plate (hand-built: the
// session holds what linking would find).
orvane::Mover mover_at(Session* s, const std::string& name) {
    const std::string json = engine_identify_frame(s, 0, 21.0);
    const size_t at = json.find("{\"name\":\"" + name + "\"");
    EXPECT_NE(at, std::string::npos) << json;
    orvane::Measurement m;
    m.frame = 0;
    m.jd = s->frames[0].jd;
    m.ra = std::stod(json.substr(json.find("\"ra\":", at) + 5));
    m.dec = std::stod(json.substr(json.find("\"dec\":", at) + 6));
    orvane::Mover mv;
    mv.measurements.push_back(m);
    return mv;
}

}  // namespace

TEST(AppIdent, ExampleMoversNamedFromTheLocalOrbits) {
    ASSERT_TRUE(std::filesystem::exists(kExample + "example.cfg"));
    set_language("en", false);
    prepare_example(kExample, kExample + "example.cfg");
    ASSERT_EQ(g_app.orbits_loaded.load(), 2);  // the example's simulated_mpcorb.dat
    Session* s = g_app.session;
    const std::string catalog = g_app.catalog_path;
    ASSERT_GE(engine_run(s, catalog.c_str(), g_app.ra_text.c_str(), g_app.dec_text.c_str(), ""), 0);
    s->movers = {mover_at(s, "A1 (simulated)"), mover_at(s, "B2 (simulated)")};

    identify_movers();
    EXPECT_EQ(g_app.status, "SkyBoT did not answer (no internet?) — using the local orbits.");
    ASSERT_EQ(g_app.known_objects.size(), 2u);
    EXPECT_EQ(g_app.known_objects[0].name, "A1 (simulated)");  // brightest first
    EXPECT_EQ(g_app.known_objects[0].cls, "local orbit");
    EXPECT_EQ(g_app.known_objects[0].number, "");
    EXPECT_NEAR(g_app.known_objects[0].vmag, 17.0, 0.05);
    EXPECT_EQ(g_app.labels[0], "A1 (simulated) · local orbit · 0\"");
    EXPECT_EQ(g_app.labels[1], "B2 (simulated) · local orbit · 0\"");
    EXPECT_EQ(s->movers[0].designation, "A1 (simulated)");

    // Without a solved plate: no field list, but the movers are still named; in Portuguese.
    for (auto& f : s->frames) f.solved = false;
    s->movers[0].designation.clear();
    set_language("pt", false);
    identify_movers();
    EXPECT_EQ(g_app.status, tr("No plate solved — SkyBoT not queried."));
    EXPECT_TRUE(g_app.known_objects.empty());
    EXPECT_EQ(g_app.labels[0], "A1 (simulated) · órbita local · 0\"");
    EXPECT_EQ(s->movers[0].designation, "A1 (simulated)");
    set_language("en", false);
    restore_example_settings();
}
