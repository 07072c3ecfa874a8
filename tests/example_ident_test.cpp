// The bundled example's movers follow orbits that its simulated_mpcorb.dat carries: offline
// identification names them where the simulator (ERFA's Earth) puts them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "fits_fixture.h"
#include "ident_fixture.h"
#include "ident/known_objects.h"
#include "orvane_engine.h"
#include "session/session.h"
#include "session/settings.h"
#include "sim.h"

using ident_fixture::json_number;

TEST(ExampleIdent, EveryMoverIsNamedWhereTheSimulatorPutsIt) {
    orvane::sim::Scenario sc = orvane::sim::load_scenario(orvane::sim::scenario_path("example"));
    sc.noise = false;
    sc.star_density = 0.0;  // only the movers' truth is needed
    const orvane::sim::DataSet ds = orvane::sim::simulate(sc);
    const auto dir = fixture::scratch("example_ident");
    const std::string orbits = fixture::write(dir / "simulated_mpcorb.dat", orvane::sim::orbits_text(ds));

    Session* s = engine_create();
    // The engine must report 2 when it loads this file; the run stops here if it does not.
    ASSERT_EQ(engine_load_orbits(s, orbits.c_str(), ""), 2);
    double worst = 0.0;
    for (const auto& f : ds.frames) {
        for (const auto& t : f.movers) {
            const std::string name = ds.movers[static_cast<size_t>(t.index)].name + " (simulated)";
            const std::string json = engine_identify_position(s, f.jd_mid, t.ra, t.dec, 1.0 / 30.0);
            // Offset 1 means the object sits directly after the single opening character, so no
            // other entry comes before it.
            ASSERT_EQ(json.find("{\"name\":\"" + name + "\""), 1u) << json;  // the nearest
            // worst keeps the largest separation over every frame and mover; it is printed and
            // then bounded below.
            worst = std::max(worst, json_number(json, "sep_arcsec"));
            EXPECT_NEAR(json_number(json, "rate_arcsec_min"), ds.movers[static_cast<size_t>(t.index)].rate, 0.01);
        }
    }
    std::printf("example movers: largest offset of the identified place %.2f\"\n", worst);
    EXPECT_LT(worst, 0.2);
    engine_destroy(s);
}

// Runs the whole pipeline on the bundled example's own files, named in example.cfg, then
// identifies frame 0. Each simulated mover of that frame must be listed within half a pixel of its
// simulated x and y.
TEST(ExampleIdent, BundledExampleFrameShowsItsAsteroids) {
    const std::string dir = std::string(ORVANE_BINARY_DIR) + "/bin/assets/example/";
    Session* s = engine_create();
    engine_load_config(s, (dir + "example.cfg").c_str());
    // Each file setting is a name relative to dir, so it is joined to dir before use.
    const std::string orbits = engine_get_setting(s, "example_orbits");
    ASSERT_FALSE(orbits.empty());
    ASSERT_EQ(engine_load_orbits(s, (dir + orbits).c_str(), ""), 2);
    const std::string images = engine_get_setting(s, "example_images");
    // Splits the semicolon-separated list: the last name, with no ';' after it, ends at the end of
    // the string, and an empty list adds no image.
    for (size_t p = 0; p < images.size();) {
        size_t q = images.find(';', p);
        if (q == std::string::npos) q = images.size();
        engine_add_image(s, (dir + images.substr(p, q - p)).c_str());
        p = q + 1;
    }
    const std::string catalog = dir + engine_get_setting(s, "example_catalog");
    const std::string ra = engine_get_setting(s, "example_ra"), dec = engine_get_setting(s, "example_dec");
    // A negative return fails the test and prints the engine's last JSON to explain why.
    ASSERT_GE(engine_run(s, catalog.c_str(), ra.c_str(), dec.c_str(), ""), 0) << engine_last_json(s);

    // Simulated again with its noise and stars left on, only to read the movers' true pixel places
    // in frame 0.
    const orvane::sim::DataSet ds = orvane::sim::simulate(orvane::sim::load_scenario(orvane::sim::scenario_path("example")));
    const std::string json = engine_identify_frame(s, 0, 21.0);
    for (const auto& t : ds.frames[0].movers) {
        const std::string name = ds.movers[static_cast<size_t>(t.index)].name + " (simulated)";
        const size_t at = json.find("{\"name\":\"" + name + "\"");
        ASSERT_NE(at, std::string::npos) << json;
        // The search starts at the mover's own entry (offset at), so x and y belong to this name
        // and not to an earlier one.
        EXPECT_NEAR(json_number(json, "x", at), t.x, 0.5) << name;
        EXPECT_NEAR(json_number(json, "y", at), t.y, 0.5) << name;
    }
    // Brightest first: A1 (V 17) before B2 (V 19.5).
    EXPECT_LT(json.find("A1 (simulated)"), json.find("B2 (simulated)"));
    engine_destroy(s);
}
