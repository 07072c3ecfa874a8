// The S/N images that the shift-and-stack search adds up, against the simulator's noise-free
// model: on sky that holds no source light they are centred on zero, so that a stack of many
// frames does not lose a fraction of a sigma on every track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "movers/stack_internal.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace orvane::stack;
using namespace pipeline_fixture;

namespace {

// The example's optics and sky on 800 x 600 px over eight frames, without movers; the
// noise-free model is kept.
const SimRun& empty_field() {
    static const SimRun run = make_run("example", [](sim::Scenario& sc) {
        sc.width = 800;
        sc.height = 600;
        sc.frames = 8;
        sc.seed = 11;
        sc.movers.clear();
        sc.keep_model = true;
    });
    return run;
}

// Largest source light (ADU above sky and bias) of the model in the square of half-size `r`
// around pixel (x, y) of a simulated frame.
double source_light_near(const sim::DataSet& ds, const sim::SimFrame& f, int x, int y, int r) {
    double most = 0.0;
    for (int j = std::max(0, y - r); j <= std::min(f.height - 1, y + r); ++j)
        for (int i = std::max(0, x - r); i <= std::min(f.width - 1, x + r); ++i)
            most = std::max(most, f.model[static_cast<size_t>(j) * f.width + i] - ds.scenario.bias_adu - f.sky_level(i, j));
    return most;
}

TEST(StackImages, EmptySkyIsCentredOnZero) {
    const SimRun& r = empty_field();
    std::vector<Frame> frames = r.result.frames;
    std::vector<std::string> log;
    Search s(frames, r.catalog, r.session.settings, log);
    ASSERT_TRUE(select_frames(s) && make_plan(s)) << ::testing::PrintToString(log);
    prepare_images(s, {});
    ASSERT_EQ(s.sf.size(), 8u);
    const int b = s.plan.bin;
    double sum = 0.0;
    size_t n = 0;
    for (size_t k = 0; k < s.sf.size(); ++k) {
        const StackFrame& sf = s.sf[k];
        const sim::SimFrame& truth = r.ds.frames[sf.frame];
        ASSERT_EQ(truth.model.size(), truth.pixels.size());
        // Every fourth stacking pixel, where no source puts 0.3 % of the noise into any
        // pixel within 2 FWHM.
        const int reach = static_cast<int>(std::ceil(2.0 * sf.fwhm));
        for (int by = 0; by < s.plan.hb; by += 4)
            for (int bx = 0; bx < s.plan.wb; bx += 4) {
                const float v = sf.snr[static_cast<size_t>(by) * s.plan.wb + bx];
                if (v == 0.0f) continue;  // masked
                const double x = bx * b + 0.5 * (b - 1), y = by * b + 0.5 * (b - 1);
                const int fx = static_cast<int>(std::lround(sf.to_frame.apply_u(x, y)));
                const int fy = static_cast<int>(std::lround(sf.to_frame.apply_v(x, y)));
                if (fx < reach || fy < reach || fx >= truth.width - reach || fy >= truth.height - reach) continue;
                if (source_light_near(r.ds, truth, fx, fy, reach) > 0.003 * sf.noise) continue;
                sum += v;
                ++n;
            }
    }
    ASSERT_GT(n, 20000u);
    // The samples lie 4 px apart, about two PSF widths: nearly independent, so the mean of
    // pure noise scatters by about 0.003. A background map left 0.02 sigma high (what faint
    // sources do to it) costs a stack of 16 frames 0.08 sigma on every track.
    EXPECT_NEAR(sum / n, 0.0, 0.01) << n << " pixels";
}

}  // namespace
