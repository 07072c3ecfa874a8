// Are the uncertainties the ADES report states honest? On a simulated night, the movers and
// many isolated field stars are measured by hand at their true pixel positions; the report's
// positions and magnitudes are compared with the simulator's truth, and each error divided
// by its stated uncertainty must scatter with a standard deviation near 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "orvane_engine.h"
#include "pipeline_fixture.h"
#include "psv_text.h"

using namespace orvane;
using namespace pipeline_fixture;
using psv_text::cells;

namespace {

struct Target {
    std::vector<const sim::SourceTruth*> truth;  // per frame, nullptr when not measured
};

struct Spread {
    std::vector<double> z;
    double sd() const {
        double s = 0;
        for (double v : z) s += v * v;
        return z.empty() ? kNaN : std::sqrt(s / static_cast<double>(z.size()));
    }
    double mean() const {
        double s = 0;
        for (double v : z) s += v;
        return z.empty() ? kNaN : s / static_cast<double>(z.size());
    }
};

// True when no other source of the frame lies within `radius` px of t.
bool isolated(const sim::SimFrame& f, const sim::SourceTruth& t, double radius) {
    for (const auto* list : {&f.stars, &f.movers})
        for (const auto& o : *list)
            if (&o != &t && std::hypot(o.x - t.x, o.y - t.y) < radius && o.mag < t.mag + 3.0) return false;
    return true;
}

}  // namespace

TEST(ReportHonesty, PositionAndMagnitudeErrorsMatchTheStatedUncertainties) {
    SimRun run = make_run("ordinary", [](sim::Scenario& sc) {
        sc.star_density = 4.0;
        sc.frames = 6;
        sc.movers.clear();
        for (int i = 0; i < 16; ++i) {
            sim::MoverSpec m;
            m.name = "M" + std::to_string(i);
            m.mag = 16.0 + 0.2 * i;
            m.rate = 0.4 + 0.04 * i;
            m.pa = 22.5 * i;
            m.fx = 0.1 + 0.8 * ((i * 5) % 16) / 15.0;
            m.fy = 0.1 + 0.8 * ((i * 7) % 16) / 15.0;
            sc.movers.push_back(m);
        }
    });
    Session s = session_of(run);
    const std::vector<sim::SimFrame>& frames = run.ds.frames;
    const double saturation = run.ds.scenario.saturation_adu;

    // One manual mover per simulated mover, then one per isolated field star.
    std::vector<Target> targets;
    auto add_target = [&](const std::vector<const sim::SourceTruth*>& per_frame) {
        int index = -1;
        Target t;
        for (size_t f = 0; f < frames.size(); ++f) {
            const sim::SourceTruth* tr = per_frame[f];
            if (!tr || tr->saturated || tr->x < 15 || tr->y < 15 || tr->x > frames[f].width - 16 ||
                tr->y > frames[f].height - 16 || !isolated(frames[f], *tr, 8.0))
                continue;
            const int k = engine_add_manual(&s, index, static_cast<int>(f), tr->x, tr->y);
            if (k < 0) continue;
            index = k;
            t.truth.push_back(tr);
        }
        if (index >= 0) targets.push_back(t);
    };
    for (size_t i = 0; i < run.ds.movers.size(); ++i) {
        std::vector<const sim::SourceTruth*> per_frame;
        for (const auto& f : frames) per_frame.push_back(&f.movers[i]);
        add_target(per_frame);
    }
    const size_t mover_targets = targets.size();
    for (const auto& star : frames[0].stars) {
        if (star.mag > 19.0 || star.peak > 0.5 * saturation) continue;
        std::vector<const sim::SourceTruth*> per_frame;
        for (const auto& f : frames) {
            const sim::SourceTruth* same = nullptr;
            for (const auto& o : f.stars)
                if (o.index == star.index) same = &o;
            per_frame.push_back(same);
        }
        add_target(per_frame);
        if (targets.size() >= 1000) break;
    }

    // Report rows come in target order, each target's measurements in frame order.
    const std::string psv = engine_report(&s, 0);
    std::vector<std::vector<std::string>> rows;
    bool data = false;
    for (const std::string& line : psv_text::lines_of(psv)) {
        if (data) rows.push_back(cells(line));
        if (line.rfind("permID", 0) == 0) data = true;
    }
    size_t expected_rows = 0;
    for (const auto& t : targets) expected_rows += t.truth.size();
    ASSERT_EQ(rows.size(), expected_rows);

    // Errors over stated uncertainties: [0] movers, [1] stars. Magnitudes also apart where
    // the photon noise 1.0857 / SNR is at least the frame's zero-point scatter, the floor
    // that rmsMag keeps for bright targets.
    Spread ra[2], dec[2], mag[2], photon_mag;
    size_t row = 0, misidentified = 0;
    for (size_t k = 0; k < targets.size(); ++k) {
        const int group = k < mover_targets ? 0 : 1;
        const Mover& mv = s.manual_movers[k];
        for (size_t j = 0; j < targets[k].truth.size(); ++j, ++row) {
            const sim::SourceTruth& t = *targets[k].truth[j];
            const Measurement& m = mv.measurements[j];
            if (std::hypot(m.x - t.x, m.y - t.y) > 1.5) {  // another source was measured
                ++misidentified;
                continue;
            }
            const std::vector<std::string>& c = rows[row];
            double dra = std::stod(c[6]) - t.ra;
            if (dra > 180) dra -= 360;
            if (dra < -180) dra += 360;
            ra[group].z.push_back(dra * std::cos(t.dec * kDegToRad) * 3600.0 / std::stod(c[8]));
            dec[group].z.push_back((std::stod(c[7]) - t.dec) * 3600.0 / std::stod(c[9]));
            if (c[11].find_first_not_of(' ') == std::string::npos) continue;
            const double z = (std::stod(c[11]) - t.mag) / std::stod(c[12]);
            mag[group].z.push_back(z);
            const double snr = m.snr > 0 ? m.snr : m.peak_snr;
            if (1.0857 / snr >= s.frames[static_cast<size_t>(m.frame)].plate.zero_point_sigma)
                photon_mag.z.push_back(z);
        }
    }
    Spread all_ra, all_dec, all_mag;
    const char* names[2] = {"movers", "stars"};
    for (int g = 0; g < 2; ++g) {
        std::printf("%s: %zu positions, sd(dRA/rmsRA) %.3f (mean %+.3f), sd(dDec/rmsDec) %.3f (mean %+.3f); "
                    "%zu magnitudes, sd(dmag/rmsMag) %.3f (mean %+.3f)\n",
                    names[g], ra[g].z.size(), ra[g].sd(), ra[g].mean(), dec[g].sd(), dec[g].mean(),
                    mag[g].z.size(), mag[g].sd(), mag[g].mean());
        all_ra.z.insert(all_ra.z.end(), ra[g].z.begin(), ra[g].z.end());
        all_dec.z.insert(all_dec.z.end(), dec[g].z.begin(), dec[g].z.end());
        all_mag.z.insert(all_mag.z.end(), mag[g].z.begin(), mag[g].z.end());
    }
    std::printf("all: sd RA %.3f, Dec %.3f, magnitude %.3f; photon-limited magnitudes: %zu, sd %.3f; "
                "%zu measurements of another source\n",
                all_ra.sd(), all_dec.sd(), all_mag.sd(), photon_mag.z.size(), photon_mag.sd(), misidentified);

    ASSERT_GE(ra[0].z.size(), 80u);
    ASSERT_GE(all_ra.z.size(), 300u);
    ASSERT_GE(photon_mag.z.size(), 60u);
    EXPECT_LE(misidentified, all_ra.z.size() / 50);
    for (const Spread* sp : {&all_ra, &all_dec, &photon_mag}) {
        EXPECT_GT(sp->sd(), 0.8);
        EXPECT_LT(sp->sd(), 1.2);
    }
    // Brighter targets keep the zero-point scatter as their floor: never understated.
    EXPECT_GT(all_mag.sd(), 0.5);
    EXPECT_LT(all_mag.sd(), 1.2);
}
