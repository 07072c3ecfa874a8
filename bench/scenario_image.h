// The first frame of a simulated scenario without its movers, made once per process: the
// input of the benchmarks that time one stage on one image.
#pragma once

#include <map>
#include <string>

#include "session/session.h"
#include "sim.h"

namespace bench_fixture {

inline const orvane::Image& scenario_image(const std::string& name) {
    static std::map<std::string, orvane::Image> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    orvane::sim::Scenario sc = orvane::sim::load_scenario(orvane::sim::scenario_path(name));
    sc.frames = 1;
    sc.movers.clear();
    orvane::sim::DataSet ds = orvane::sim::simulate(sc);
    orvane::Image img;
    img.width = ds.frames[0].width;
    img.height = ds.frames[0].height;
    img.pixels = std::move(ds.frames[0].pixels);
    return cache.emplace(name, std::move(img)).first->second;
}

}  // namespace bench_fixture
