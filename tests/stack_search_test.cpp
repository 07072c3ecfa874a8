// The shift-and-stack search on simulated fields with known truth: a mover too faint for
// linking, a field without movers, the forced-photometry rule, bad input; and the
// parts with exact answers: the budget rule, the rate grid, the stacking shifts, the peaks,
// the Gaussian threshold and the control permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "movers/linker.h"
#include "movers/stack_internal.h"
#include "movers/stack_search.h"
#include "pipeline_fixture.h"

using namespace orvane;
using namespace orvane::stack;
using namespace pipeline_fixture;

namespace {

struct Searched {
    std::vector<Frame> frames;
    std::vector<Mover> movers;
    size_t linked = 0;  // movers from linking; the search's follow
    std::vector<std::string> log;
};

// Links (unless told not to) and searches a copy of the run's frames, as the pipeline does.
Searched search(const SimRun& r, const std::function<void(std::vector<Frame>&, Settings&)>& edit = {},
                bool linking = true) {
    Searched out;
    out.frames = r.result.frames;
    Settings s = r.session.settings;
    if (edit) edit(out.frames, s);
    if (linking) out.movers = link_movers(out.frames, r.catalog, s, out.log);
    out.linked = out.movers.size();
    stack_search(out.frames, r.catalog, s, out.movers, out.log);
    return out;
}

// The example's field with its second asteroid B2 made fainter: an expected single-frame SNR
// of 5, which linking does not reach on four frames but the stack of the four does.
const SimRun& faint_field() {
    static const SimRun run = make_run("example", [](sim::Scenario& sc) {
        sc.movers.at(1).mag = magnitude_for_snr(sc, 5.0);
    });
    return run;
}

// Rate ("/min) and position angle (degrees) of simulated mover m from its first to its last
// frame, by the simulator's truth.
void truth_motion(const SimRun& r, size_t m, double& rate, double& pa) {
    const auto& a = r.ds.frames.front();
    const auto& b = r.ds.frames.back();
    double dx, dy;
    sky_offset(a.movers[m].ra, a.movers[m].dec, b.movers[m].ra, b.movers[m].dec, dx, dy);
    rate = std::hypot(dx, dy) / ((b.jd_mid - a.jd_mid) * 1440.0);
    pa = std::fmod(std::atan2(dx, dy) * 180.0 / M_PI + 360.0, 360.0);
}

const SimRun& ordinary() {
    static const SimRun run = make_run("ordinary");
    return run;
}

std::vector<std::string> lines_with(const Searched& s, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : s.log)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

const std::regex kSummary(
    "^stack: (\\d+) frames, (\\d+) rates \\((\\d+\\.\\d\\d)\xE2\x80\x93(\\d+\\.\\d\\d)\"/min, step (\\d+\\.\\d{3})\"/min, "
    "binning (\\d)\\), N_eff \\S+, threshold (\\d+\\.\\d\\d) \\(gauss (\\d+\\.\\d\\d), controle (\\d+\\.\\d\\d)\\), "
    "(\\d+) trilha\\(s\\), \\d+\\.\\d s$");

TEST(StackSearch, FindsAMoverTooFaintForLinking) {
    const SimRun& r = faint_field();
    const Searched s = search(r);
    ASSERT_EQ(s.linked, 1u) << ::testing::PrintToString(s.log);  // A1 only; B2 is too faint
    EXPECT_EQ(measurements_near_truth(r, s.movers[0], 0, 1.2), static_cast<int>(s.movers[0].measurements.size()));
    ASSERT_EQ(s.movers.size(), 2u) << ::testing::PrintToString(s.log);
    const Mover& b2 = s.movers[1];
    EXPECT_EQ(measurements_near_truth(r, b2, 1, 1.2), static_cast<int>(b2.measurements.size()));
    EXPECT_GE(b2.measurements.size(), 3u);
    double rate = 0.0, pa = 0.0;
    truth_motion(r, 1, rate, pa);
    EXPECT_NEAR(b2.rate, rate, 0.15);
    EXPECT_NEAR(b2.position_angle, pa, 15.0);
    ASSERT_EQ(b2.detections.size(), s.frames.size());
    const double mag = r.ds.scenario.movers[1].mag;
    for (const Measurement& m : b2.measurements) {
        EXPECT_TRUE(m.remarks == "synthetic tracking" || m.remarks == "synthetic tracking, forced") << m.remarks;
        EXPECT_NEAR(m.mag, mag, 0.6);
        EXPECT_EQ(m.jd, s.frames[static_cast<size_t>(m.frame)].jd);
        EXPECT_TRUE(m.note.empty());
        const int32_t d = b2.detections[static_cast<size_t>(m.frame)];
        EXPECT_EQ(d >= 0, m.remarks == "synthetic tracking");
        // A forced measurement counts only at the frame limit (stack_frame_snr 3); one that
        // takes a free detection carries that detection's aperture SNR, noisier than the
        // fit's but well above nothing for an expected SNR of 5.
        if (d >= 0) {
            EXPECT_EQ(m.snr, s.frames[static_cast<size_t>(m.frame)].detections[static_cast<size_t>(d)].snr);
        }
        EXPECT_GT(m.snr, d >= 0 ? 5.0 / 3.0 : 3.0);
    }
    // The linked asteroid is not reported again, and the lines say what was found.
    EXPECT_EQ(measurements_near_truth(r, b2, 0, 5.0), 0);
    const auto candidates = lines_with(s, "stack: candidate SNR ");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_TRUE(std::regex_match(candidates[0], std::regex("stack: candidate SNR \\d+\\.\\d, 0\\.\\d\\d\"/min PA \\d+\xC2\xB0, "
                                                           "\\d forced measurements \\(SNR \xE2\x89\xA5 3\\)")))
        << candidates[0];
    const auto summary = lines_with(s, "trilha(s)");
    ASSERT_EQ(summary.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summary[0], m, kSummary)) << summary[0];
    EXPECT_EQ(m[1], "4");
    EXPECT_EQ(m[10], "1");
    // The threshold is the larger of the Gaussian one and the control's best value.
    EXPECT_EQ(std::stod(m[7]), std::max(std::stod(m[8]), std::stod(m[9])));
    EXPECT_GE(std::stod(m[9]), 3.5);
}

TEST(StackSearch, NothingInAFieldWithoutMovers) {
    static const SimRun r = make_run("example", [](sim::Scenario& sc) {
        sc.movers.clear();
        sc.seed = 4242;
    });
    const Searched s = search(r);
    EXPECT_EQ(s.movers.size(), s.linked) << ::testing::PrintToString(s.log);
    EXPECT_EQ(lines_with(s, "trilha(s)").size(), 1u);
}

// The frame rule: a candidate needs stack_min_frames frames whose forced SNR reaches
// stack_frame_snr. The faint B2's forced SNRs are read from a run in which no frame can
// count; the limit is then set between the second and third best, so that two frames count.
TEST(StackSearch, TwoForcedFramesAreTooFew) {
    const SimRun& r = faint_field();
    const Searched none = search(r, [](auto&, Settings& st) {
        st["stack_debug"] = "1";
        st["stack_frame_snr"] = "100";
    });
    EXPECT_EQ(none.movers.size(), none.linked);
    std::vector<double> snr;
    for (const auto& line : lines_with(none, "too few forced measurements (0 measurements)")) {
        std::vector<double> v;
        const std::regex entry(" \\[q\\d+ ok 0 snr (-?\\d+\\.\\d\\d|nan) \xCE\x94 (\\d+\\.\\d\\d|nan) px\\]");
        for (auto it = std::sregex_iterator(line.begin(), line.end(), entry); it != std::sregex_iterator(); ++it)
            if ((*it)[1] != "nan") v.push_back(std::stod((*it)[1]));
        if (v.size() == 4 && std::count_if(v.begin(), v.end(), [](double x) { return x > 3.0; }) >= 3) snr = v;
    }
    ASSERT_EQ(snr.size(), 4u) << "B2 was not among the rejected candidates: " << ::testing::PrintToString(none.log);
    std::sort(snr.rbegin(), snr.rend());
    ASSERT_GT(snr[1] - snr[2], 0.02);
    const std::string limit = std::to_string(0.5 * (snr[1] + snr[2]));
    const Searched two = search(r, [&](auto&, Settings& st) {
        st["stack_debug"] = "1";
        st["stack_frame_snr"] = limit;
    });
    EXPECT_EQ(two.movers.size(), two.linked);
    EXPECT_FALSE(lines_with(two, "too few forced measurements (2 measurements)").empty());
}

// One pixel artefact on a single frame must neither lend its light to a mover nor make a
// mover look stationary. The example's B2 at an expected SNR of 5 over eight frames, searched
// without linking: (a) a saturated hit on B2 itself on one frame (masked there): that frame
// gives no measurement and the others still make the mover; (b) a sharp hot pixel on the
// last frame where B2 was on the first (masked on that frame only): B2 is still free.
TEST(StackSearch, SingleFrameArtefactsOnTheTrack) {
    static const SimRun r = make_run("example", [](sim::Scenario& sc) {
        sc.frames = 8;
        sc.movers.at(1).mag = magnitude_for_snr(sc, 5.0);
    });
    const double noise = 21.0;  // ADU, the example's sky noise
    auto poke = [](Frame& f, double x, double y, int half, int value) {
        for (long j = std::lround(y) - half; j <= std::lround(y) + half; ++j)
            for (long i = std::lround(x) - half; i <= std::lround(x) + half; ++i) {
                uint16_t& px = f.pixels[static_cast<size_t>(j) * f.width + static_cast<size_t>(i)];
                px = static_cast<uint16_t>(std::min(65535, value < 0 ? -value : px + value));
            }
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<Frame>&, Settings&)> edit;
        int32_t without;  // frame that must give B2 no measurement (-1: none)
    };
    const auto& b2 = [&](size_t k) { return r.ds.frames[k].movers[1]; };
    const Case cases[] = {
        {"no artefact", {}, -1},
        {"saturated hit on the mover", [&](auto& f, auto&) { poke(f[3], b2(3).x, b2(3).y, 1, -65535); }, 3},
        {"hot pixel where the mover was", [&](auto& f, auto&) {
             const PixelCoord at = sky_to_pixel(f[7].plate, b2(0).ra, b2(0).dec);
             poke(f[7], at.x, at.y, 0, static_cast<int>(10 * noise));
         }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Searched s = search(r, c.edit, false);
        const Mover* found = nullptr;
        for (const Mover& m : s.movers)
            if (measurements_near_truth(r, m, 1, 1.5) >= 3) found = &m;
        ASSERT_NE(found, nullptr) << ::testing::PrintToString(s.log);
        EXPECT_EQ(measurements_near_truth(r, *found, 1, 1.5), static_cast<int>(found->measurements.size()));
        for (const Measurement& m : found->measurements) {
            EXPECT_NE(m.frame, c.without);
            EXPECT_NEAR(m.mag, r.ds.scenario.movers[1].mag, 0.8);
        }
    }
}

// A faint star on the bottom edge of dithered frames, seen on some of them only (the
// others' pointing leaves it off the frame), is a stationary source: neither the search nor
// its control may take the partial stack around it for a peak above the threshold (it would
// be a candidate, or set the control threshold and hide the field's movers). The example's
// optics over eight frames, no movers; the star is an uncatalogued source that does not move
// (a simulated mover of rate 0), at two brightnesses and distances from the edge.
TEST(StackSearch, AStarOnTheDitherEdgeIsNoPeak) {
    struct Case {
        double snr, fy;  // expected single-frame SNR; nominal place as a fraction of the height
    };
    for (const Case c : {Case{6.0, 1.003}, Case{9.0, 1.006}}) {
        SCOPED_TRACE(c.snr);
        const SimRun r = make_run("example", [&](sim::Scenario& sc) {
            sc.width = 800;
            sc.height = 600;
            sc.frames = 8;
            sc.seed = 7;
            sc.movers.clear();
            sim::MoverSpec star;
            star.name = "S1";
            star.mag = magnitude_for_snr(sc, c.snr);
            star.rate = 0.0;
            star.fx = 0.4;
            star.fy = c.fy;
            sc.movers.push_back(star);
        });
        size_t seen = 0;
        double x = 0.0, y = 0.0;
        for (const auto& f : r.ds.frames) {
            seen += f.movers[0].y < f.height - 0.5 ? 1 : 0;
            x += f.movers[0].x / static_cast<double>(r.ds.frames.size());
            y += f.movers[0].y / static_cast<double>(r.ds.frames.size());
        }
        ASSERT_GE(seen, 3u);
        ASSERT_LE(seen, 6u);
        const Searched s = search(r, [](auto&, Settings& st) { st["stack_debug"] = "1"; });
        EXPECT_EQ(s.movers.size(), s.linked);
        const auto summary = lines_with(s, "trilha(s)");
        ASSERT_EQ(summary.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(summary[0], m, kSummary)) << summary[0];
        const double threshold = std::stod(m[7]);
        const std::regex peak("^stack dbg (?:control )?peak S=(\\S+) at \\((\\S+),(\\S+)\\)");
        for (const std::string& line : s.log)
            if (std::regex_search(line, m, peak) && std::hypot(std::stod(m[2]) - x, std::stod(m[3]) - y) < 20.0) {
                EXPECT_LT(std::stod(m[1]), threshold) << line;
            }
    }
}

// Bad input: the search skips with a line, or clamps and runs; it never adds a mover that
// it did not confirm and never fails.
TEST(StackSearch, BadInput) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Frame>&, Settings&)> edit;
        const char* line;  // expected in the log ("" : no stack line at all)
        bool runs;         // the summary line follows
    };
    auto crop = [](Frame& f, int w, int h) {
        std::vector<uint16_t> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px.push_back(f.pixels[static_cast<size_t>(y) * f.width + x]);
        f.pixels = px;
        f.width = w;
        f.height = h;
    };
    auto bin2 = [&](Frame& f) {
        std::vector<uint16_t> px;
        for (int y = 0; y + 1 < f.height; y += 2)
            for (int x = 0; x + 1 < f.width; x += 2) px.push_back(f.pixels[static_cast<size_t>(y) * f.width + x]);
        f.pixels = px;
        f.width /= 2;
        f.height /= 2;
        for (auto* t : {&f.plate.xi_terms, &f.plate.eta_terms}) {
            (*t)[1] *= 2;
            (*t)[2] *= 2;
        }
    };
    const Case cases[] = {
        {"switched off", [](auto&, auto& s) { s["stack_search"] = "0"; }, "", false},
        {"two frames", [](auto& f, auto&) { f[2].solved = f[3].solved = false; },
         "stack: 2 usable image(s), at least 3 needed; search skipped", false},
        {"no frame solved", [](auto& f, auto&) { for (auto& x : f) x.solved = false; },
         "stack: 0 usable image(s), at least 3 needed; search skipped", false},
        {"stacked frames take no part", [](auto& f, auto&) { f[1].stacked = f[2].stacked = true; },
         "stack: 2 usable image(s)", false},
        {"a smaller frame", [&](auto& f, auto&) { crop(f[3], 600, 480); },
         "stack: image 4 left out: size or pixel scale differs from image 1", true},
        {"a frame binned 2 x 2", [&](auto& f, auto&) { bin2(f[0]); },
         "stack: image 1 left out: size or pixel scale differs from image 2", true},
        {"a frame without time", [](auto& f, auto&) { f[1].jd = kNaN; },
         "stack: image 2 left out: no valid observation time", true},
        {"all times equal", [](auto& f, auto&) { for (auto& x : f) x.jd = f[0].jd; },
         "stack: the images span no time; search skipped", false},
        {"lowest rate above the highest", [](auto&, auto& s) { s["stack_min_rate"] = "5"; s["stack_max_rate"] = "1"; },
         "stack: no rate to search", false},
        {"budget 0", [](auto&, auto& s) { s["stack_budget"] = "0"; }, "stack: stack_budget 0 out of range, 1e+08 used", true},
        {"budget 1e30", [](auto&, auto& s) { s["stack_budget"] = "1e30"; },
         "stack: stack_budget 1e+30 out of range, 1e+11 used", true},
        {"rates up to 1e300\"/min", [](auto&, auto& s) {
             s["max_rate"] = "1e300";
             s["stack_max_rate"] = "1e300";
             s["stack_budget"] = "1e8";
         },
         "trilha(s)", true},
        {"at least 40 frames", [](auto&, auto& s) { s["stack_min_frames"] = "40"; },
         "stack: 4 usable image(s), at least 40 needed; search skipped", false},
        {"two-detection tracks only", [](auto&, auto& s) { s["stack_search"] = "0"; s["pair_tracks"] = "1"; },
         "stack: 4 frames, two-detection tracks only, 0 trilha(s)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Searched s = search(ordinary(), c.edit, false);
        ASSERT_GE(s.movers.size(), s.linked);
        EXPECT_EQ(s.movers.size(), s.linked) << ::testing::PrintToString(s.log);
        if (*c.line == '\0') {
            EXPECT_TRUE(lines_with(s, "stack").empty()) << ::testing::PrintToString(s.log);
            continue;
        }
        EXPECT_EQ(lines_with(s, c.line).size(), 1u) << ::testing::PrintToString(s.log);
        int summaries = 0;
        for (const auto& l : s.log) summaries += std::regex_match(l, kSummary) ? 1 : 0;
        EXPECT_EQ(summaries, c.runs ? 1 : 0) << ::testing::PrintToString(s.log);
    }
}

TEST(StackBudget, BinningThenACoarserStep) {
    // 0.05-1.0"/min at 1"/px over T = 60 min with fmax = 3 px: step sqrt(2) 3 / 60 px/min.
    const double step = std::sqrt(2.0) * 3.0 / 60.0;
    EXPECT_NEAR(step, 0.0707, 5e-5);
    const double rates = kPi * (1.0 - 0.05 * 0.05) / (step * step);
    const double pixels = 1000.0 * 1000.0;
    const double cost = rates * pixels * 4;
    struct Case {
        double budget;
        int bin;
        bool coarser;
    };
    const Case cases[] = {{cost * 1.01, 1, false}, {cost / 3.9, 2, false}, {cost / 8.9, 3, false},
                          {cost / 15.9, 4, false}, {cost / 40.0, 4, true}, {cost / 1e4, 4, true}};
    for (const Case& c : cases) {
        const BudgetChoice b = fit_budget(0.05, 1.0, step, pixels, 4, c.budget);
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(b.bin, c.bin);
        EXPECT_LE(b.cost, c.budget);
        if (!c.coarser) {
            EXPECT_EQ(b.step, step);
            continue;
        }
        // The step grew by whole factors of 1.25, the last of which was needed.
        const double k = std::log(b.step / step) / std::log(1.25);
        EXPECT_NEAR(k, std::round(k), 1e-9);
        EXPECT_GT(b.cost * 1.25 * 1.25, c.budget * 0.999);
    }
}

TEST(StackRates, TheGridCoversTheAnnulus) {
    for (const auto& [vmin, vmax, step] : {std::tuple{0.6, 1.6, 0.57}, {0.05, 1.0, 0.0707}, {1.0, 1.05, 0.3}}) {
        const std::vector<Vec2> g = rate_grid(vmin, vmax, step);
        for (const Vec2& v : g) {
            EXPECT_GE(std::hypot(v.x, v.y), vmin - 1e-12);
            EXPECT_LE(std::hypot(v.x, v.y), vmax + 1e-12);
        }
        const double nominal = kPi * (vmax * vmax - vmin * vmin) / (step * step);
        EXPECT_LT(static_cast<double>(g.size()), 2.0 * nominal + 4.0 * kPi * vmax / step + 2.0);
        // Every motion of the annulus has a grid vector within the step.
        for (int i = 0; i < 2000; ++i) {
            const double r = vmin + (vmax - vmin) * ((i * 7919) % 1000) / 999.0, a = kTwoPi * i / 2000.0;
            double nearest = 1e9;
            for (const Vec2& v : g) nearest = std::min(nearest, std::hypot(v.x - r * std::cos(a), v.y - r * std::sin(a)));
            ASSERT_LE(nearest, step) << r << " " << a;
        }
        const std::vector<Vec2> still = still_rate_grid(vmin, step);
        EXPECT_EQ(still.front().x, 0.0);
        for (const Vec2& v : still) EXPECT_LT(std::hypot(v.x, v.y), vmin);
    }
}

// A point that moves 2 px right and 1 px down per minute stacks at that rate and place; the
// stacked image carries the margin; ties keep the first rate.
TEST(StackCore, ShiftsAndBestRate) {
    const int wb = 20, hb = 10, margin = 6;
    std::vector<std::vector<float>> img(3, std::vector<float>(static_cast<size_t>(wb * hb), 0.0f));
    for (int k = 0; k < 3; ++k) img[static_cast<size_t>(k)][static_cast<size_t>((2 + k) * wb + (5 + 2 * k))] = 1.0f;
    const std::vector<const float*> images{img[0].data(), img[1].data(), img[2].data()};
    const std::vector<Vec2> rates{{0.0, 0.0}, {-2.0, 1.0}, {2.0, 1.0}, {2.0, 1.0}};
    std::vector<float> best;
    std::vector<int32_t> index;
    const double adds = stack_best(images, {0.0, 1.0, 2.0}, rates, wb, hb, margin, best, index);
    EXPECT_EQ(adds, 4.0 * 3 * wb * hb);
    const int ws = wb + 2 * margin, hs = hb + 2 * margin;
    ASSERT_EQ(best.size(), static_cast<size_t>(ws * hs));
    const size_t at = static_cast<size_t>((2 + margin) * ws + (5 + margin));
    EXPECT_EQ(best[at], 3.0f);
    EXPECT_EQ(index[at], 2);
    for (size_t q = 0; q < best.size(); ++q)
        if (q != at) {
            EXPECT_LE(best[q], 1.0f) << q;
        }
    const std::vector<Peak> peaks = find_peaks(best, index, ws, hs, 2, 0.5f, 10, 1);
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0].x, 5 + margin);
    EXPECT_EQ(peaks[0].y, 2 + margin);
    EXPECT_EQ(peaks[0].rate, 1);  // counted from the first moving rate
}

TEST(StackCore, PeaksOnAPlateauAndBelowTheFloor) {
    const int ws = 9, hs = 5;
    std::vector<float> best(static_cast<size_t>(ws * hs), 1.0f);
    std::vector<int32_t> index(best.size(), 3);
    for (int x = 2; x <= 4; ++x) best[static_cast<size_t>(2 * ws + x)] = 5.0f;  // a plateau of three
    best[static_cast<size_t>(2 * ws + 8)] = 4.0f;
    index[static_cast<size_t>(2 * ws + 8)] = 0;  // a stationary source
    const std::vector<Peak> p = find_peaks(best, index, ws, hs, 1, 3.5f, 60, 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].x, 2);
    EXPECT_EQ(p[0].value, 5.0f);
}

TEST(StackThreshold, GaussianTail) {
    for (const auto& [g, p] : {std::pair{3.0, 1.3498980316301e-3}, {5.0, 2.8665157187919e-7}, {0.0, 0.5}})
        EXPECT_NEAR(gaussian_threshold(p), g, 1e-9);
    EXPECT_NEAR(gaussian_threshold(0.9), 0.0, 1e-9);
}

TEST(StackThreshold, ControlPermutationMovesEveryFrameOffAnyLine) {
    for (size_t n = 3; n <= 24; ++n) {
        const std::vector<size_t> p = control_permutation(n);
        ASSERT_EQ(p.size(), n);
        std::vector<size_t> sorted = p;
        std::sort(sorted.begin(), sorted.end());
        for (size_t k = 0; k < n; ++k) {
            EXPECT_EQ(sorted[k], k);
            EXPECT_NE(p[k], k);
        }
        // No three frames keep their times on one line (a real motion would stack on them);
        // past 14 frames the search settles for no four.
        size_t most = 2;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                size_t on = 2;
                for (size_t k = j + 1; k < n; ++k)
                    on += (static_cast<double>(j) - i) * (static_cast<double>(p[k]) - p[i]) ==
                                  (static_cast<double>(p[j]) - p[i]) * (static_cast<double>(k) - i)
                              ? 1
                              : 0;
                most = std::max(most, on);
            }
        EXPECT_LE(most, n <= 14 ? 2u : 3u) << n;
    }
}

}  // namespace

