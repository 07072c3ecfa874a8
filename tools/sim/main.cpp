// orvane-sim: writes the simulated data set of a scenario file into a folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim.h"

int main(int argc, char** argv) {
    // Exit code 2 marks usage errors and 1 any exception from loading, simulating or writing.
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr,
                     "usage: orvane-sim SCENARIO.scn OUTPUT_FOLDER [SEED]\n"
                     "Writes the images, the catalogue, truth.json and <name>.cfg of the scenario.\n");
        return 2;
    }
    try {
        orvane::sim::Scenario sc = orvane::sim::load_scenario(argv[1]);
        if (argc == 4) {
            std::string t = argv[3];
            char* end = nullptr;
            unsigned long long seed = std::strtoull(t.c_str(), &end, 10);
            // strtoull accepts a leading minus by negating the value, so it is rejected by hand;
            // end must reach the end of the text, and an empty text is refused.
            if (t.empty() || t[0] == '-' || *end != '\0') {
                std::fprintf(stderr, "orvane-sim: the seed must be an unsigned integer: %s\n", t.c_str());
                return 2;
            }
            sc.seed = seed;
        }
        // The timing covers simulation and writing, not scenario loading.
        auto t0 = std::chrono::steady_clock::now();
        orvane::sim::DataSet ds = orvane::sim::simulate(sc);
        orvane::sim::write_dataset(ds, argv[2]);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("orvane-sim: %s: %zu frames %dx%d, %d catalogue rows, %zu movers -> %s (%.2f s)\n",
                    sc.name.c_str(), ds.frames.size(), sc.width, sc.height, ds.catalog_rows, ds.movers.size(),
                    argv[2], s);
        for (size_t i = 0; i < ds.movers.size(); ++i) {
            const auto& m = ds.movers[i];
            // The trail length comes from the first frame, and is 0 when there are no frames.
            double trail = ds.frames.empty() ? 0.0 : ds.frames[0].movers[i].trail_px;
            std::printf("  mover %s: mag %.2f, %.3g\"/min, trail %.1f px, single-frame SNR about %.1f\n",
                        m.name.c_str(), m.mag, m.rate, trail, orvane::sim::expected_snr(sc, m.mag, trail));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
