// Linking detections into movers, on simulated series with known truth: the asteroid of the
// ordinary field, the geometry rules (frames, misses, rates, position angle, trails), the
// diagnostic lines, bad input, the separation from a brighter neighbour and the brightness
// filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "movers/brightness_filter.h"
#include "movers/linker.h"
#include "pipeline_fixture.h"
#include "reports/uncertainty.h"

using namespace orvane;
using namespace pipeline_fixture;

namespace {

// The ordinary field reduced once (plates, no mover search); each test links a copy.
const SimRun& ordinary() {
    static const SimRun run = make_run("ordinary");
    return run;
}

struct Linked {
    std::vector<Frame> frames;
    std::vector<Mover> movers;
    std::vector<std::string> log;
};

Linked link(const SimRun& r, const std::function<void(std::vector<Frame>&, Settings&)>& edit = {}) {
    Linked out;
    out.frames = r.result.frames;
    Settings s = r.session.settings;
    if (edit) edit(out.frames, s);
    out.movers = link_movers(out.frames, r.catalog, s, out.log);
    return out;
}

bool logged(const Linked& l, const std::string& text) {
    return std::any_of(l.log.begin(), l.log.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// Detection of the simulated mover `m` on frame k (within 1.5 px of the truth), or -1.
int truth_detection(const SimRun& r, const std::vector<Frame>& frames, size_t k, size_t m = 0) {
    const auto& t = r.ds.frames[k].movers[m];
    const auto& dets = frames[k].detections;
    for (size_t d = 0; d < dets.size(); ++d)
        if (std::hypot(dets[d].x - t.x, dets[d].y - t.y) < 1.5) return static_cast<int>(d);
    return -1;
}

// Takes the mover's detection on frame k out of linking (marked as part of a trail).
void hide_mover(const SimRun& r, std::vector<Frame>& frames, size_t k) {
    const int d = truth_detection(r, frames, k);
    ASSERT_GE(d, 0);
    frames[k].detection_status[static_cast<size_t>(d)] = 3;
}

TEST(Linker, FindsTheAsteroidOfTheOrdinaryField) {
    const SimRun& r = ordinary();
    const Linked l = link(r);
    ASSERT_EQ(l.movers.size(), 1u);
    const Mover& mv = l.movers[0];
    ASSERT_EQ(mv.detections.size(), l.frames.size());
    ASSERT_EQ(mv.measurements.size(), 4u);
    EXPECT_EQ(measurements_near_truth(r, mv, 0, 0.3), 4);
    EXPECT_NEAR(mv.rate, 0.6, 0.02);
    EXPECT_NEAR(mv.position_angle, 250.0, 1.5);
    EXPECT_TRUE(mv.designation.empty());
    for (size_t k = 0; k < mv.measurements.size(); ++k) {
        const Measurement& m = mv.measurements[k];
        const Frame& f = l.frames[static_cast<size_t>(m.frame)];
        EXPECT_EQ(m.frame, static_cast<int>(k));
        EXPECT_EQ(mv.detections[k], truth_detection(r, l.frames, k));
        EXPECT_EQ(m.jd, f.jd);
        EXPECT_NEAR(m.mag, 16.5, 0.3);
        EXPECT_NEAR(m.fwhm, r.ds.scenario.fwhm_arcsec, 0.6);
        EXPECT_GT(m.snr, 20.0);
        EXPECT_TRUE(std::isnan(m.cov_xx) && std::isnan(m.cov_xy) && std::isnan(m.cov_yy));
        EXPECT_EQ(m.trail_length, 0.0);
        EXPECT_EQ(m.trail_cos, 1.0);
        EXPECT_EQ(m.trail_sin, 0.0);
        EXPECT_TRUE(m.note.empty() && m.remarks.empty());
    }
    // Stars that are no plate reference are marked stationary; none of them links.
    int stars = 0, marked = 0;
    for (size_t k = 0; k < l.frames.size(); ++k)
        for (size_t d = 0; d < l.frames[k].detections.size(); ++d) {
            const Detection& det = l.frames[k].detections[d];
            if (l.frames[k].detection_status[d] == 2 || det.snr < 5) continue;
            if (!truth_near(r.ds.frames[k], det.x, det.y, 1.0)) continue;
            ++stars;
            marked += l.frames[k].detection_status[d] == 1 ? 1 : 0;
        }
    EXPECT_GE(stars, 10);
    EXPECT_EQ(marked, stars);
}

TEST(Linker, TheReductionReportsTheMover) {
    SimRun r = ordinary();
    reduce(r, true);
    ASSERT_EQ(r.result.movers.size(), 1u);
    EXPECT_EQ(measurements_near_truth(r, r.result.movers[0], 0, 0.3), 4);
}

// Frames, misses and rates: how many movers each case links and how many measurements
// the asteroid keeps.
TEST(Linker, GeometryRules) {
    const SimRun& r = ordinary();
    struct Case {
        const char* name;
        std::function<void(std::vector<Frame>&, Settings&)> edit;
        size_t measurements;  // 0: no mover
    };
    const Case cases[] = {
        {"three frames", [](auto& f, auto&) { f[3].solved = false; }, 3},
        {"three frames, middle missed", [&](auto& f, auto&) { f[3].solved = false; hide_mover(r, f, 1); }, 0},
        {"three frames, last missed", [&](auto& f, auto&) { f[3].solved = false; hide_mover(r, f, 2); }, 0},
        {"four frames, inner miss", [&](auto& f, auto&) { hide_mover(r, f, 2); }, 3},
        {"four frames, outer miss", [&](auto& f, auto&) { hide_mover(r, f, 0); }, 3},
        {"four frames, two misses", [&](auto& f, auto&) { hide_mover(r, f, 1); hide_mover(r, f, 2); }, 0},
        {"two frames", [](auto& f, auto&) { f[2].solved = f[3].solved = false; }, 0},
        {"stacked frames take no part", [](auto& f, auto&) { f[2].stacked = f[3].stacked = true; }, 0},
        {"max_rate below the rate", [](auto&, auto& s) { s["max_rate"] = "0.5"; }, 0},
        {"min_rate above the rate", [](auto&, auto& s) { s["min_rate"] = "0.7"; }, 0},
        {"rate within the limits", [](auto&, auto& s) { s["min_rate"] = "0.5"; s["max_rate"] = "0.7"; }, 4},
        {"false alarm level 0", [](auto&, auto& s) { s["false_alarm"] = "0"; }, 0},
    };
    for (const Case& c : cases) {
        const Linked l = link(r, c.edit);
        if (c.measurements == 0) {
            EXPECT_TRUE(l.movers.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(l.movers.size(), 1u) << c.name;
        EXPECT_EQ(l.movers[0].measurements.size(), c.measurements) << c.name;
        EXPECT_EQ(measurements_near_truth(r, l.movers[0], 0, 0.3), static_cast<int>(c.measurements)) << c.name;
    }
}

// Motion due east has position angle 90, due north 0; a mover too slow to be resolved over
// the series is a stationary source.
TEST(Linker, PositionAngleAndUnresolvedMotion) {
    struct Case {
        double pa, rate;
        bool found;
        double pa_tolerance = 1.0;  // degrees
    };
    // At 0.05"/min the asteroid moves less between frames a quarter of the series apart than
    // it may to count as the same source again, but its motion over the series is plain.
    for (const Case c : {Case{90.0, 0.8, true}, Case{0.0, 0.8, true}, Case{200.0, 2.0, true}, Case{300.0, 0.05, true, 5.0},
                         Case{90.0, 0.03, false}}) {
        const SimRun r = make_run("ordinary", [&](sim::Scenario& sc) {
            sc.movers[0].pa = c.pa;
            sc.movers[0].rate = c.rate;
        });
        const Linked l = link(r);
        if (!c.found) {
            EXPECT_TRUE(l.movers.empty()) << c.rate;
            continue;
        }
        ASSERT_EQ(l.movers.size(), 1u) << c.pa;
        const double turn = std::fmod(l.movers[0].position_angle - c.pa + 540.0, 360.0) - 180.0;
        EXPECT_NEAR(turn, 0.0, c.pa_tolerance) << c.pa;
        EXPECT_NEAR(l.movers[0].rate, c.rate, 0.03) << c.pa;
    }
}

// Hot pixels stay on their pixels while the pointing moves between the images: they are
// stationary and take part in no mover. A mover the telescope follows stays on its pixels
// too, but it has the shape of a star, and it is found.
TEST(Linker, DetectorDefectsAreStationary) {
    for (const bool follow : {false, true}) {
        const SimRun r = make_run("ordinary", [&](sim::Scenario& sc) {
            sc.hot_pixels = 40;
            sc.pointing_jitter_arcsec = follow ? 0.0 : 4.0;
            if (follow) {
                const sim::MoverSpec& m = sc.movers[0];
                const double step = m.rate * sc.interval_s / 60.0;
                sc.pointing_drift_xi = step * std::sin(m.pa * kDegToRad);
                sc.pointing_drift_eta = step * std::cos(m.pa * kDegToRad);
            }
        });
        if (follow) {
            const auto& first = r.ds.frames.front().movers[0];
            const auto& last = r.ds.frames.back().movers[0];
            ASSERT_LT(std::hypot(last.x - first.x, last.y - first.y), 0.5);
        }
        const Linked l = link(r);
        // Detections on hot pixels (a few are blends with stars, used by the plate).
        int hot = 0, stationary = 0;
        for (size_t k = 0; k < l.frames.size(); ++k)
            for (size_t d = 0; d < l.frames[k].detections.size(); ++d) {
                const Detection& det = l.frames[k].detections[d];
                for (const auto& h : r.ds.hot_pixels) {
                    if (std::hypot(det.x - h.x, det.y - h.y) >= 1.0) continue;
                    ++hot;
                    stationary += l.frames[k].detection_status[d] != 0 ? 1 : 0;
                }
            }
        EXPECT_GE(hot, 80) << follow;
        EXPECT_GE(stationary, 0.95 * hot) << follow;
        ASSERT_EQ(l.movers.size(), 1u) << follow;
        EXPECT_EQ(measurements_near_truth(r, l.movers[0], 0, 0.3), 4) << follow;
    }
}

// A detection far fainter and far less certain than a source is not that source seen again:
// a noise detection 3" from the bright asteroid's place on a later image leaves it free.
TEST(Linker, AFarFainterDetectionIsNotTheSourceAgain) {
    const SimRun& r = ordinary();
    const Linked l = link(r, [&](std::vector<Frame>& f, Settings&) {
        f[3].solved = false;  // three images: the first has two others a quarter of the span away
        const int d = truth_detection(r, f, 0);
        ASSERT_GE(d, 0);
        const Detection& mine = f[0].detections[static_cast<size_t>(d)];
        const SkyCoord sky = pixel_to_sky(f[0].plate, mine.x, mine.y);
        const PixelCoord at = sky_to_pixel(f[2].plate, sky.ra, sky.dec);
        ASSERT_TRUE(at.ok);
        Detection noise = mine;
        noise.x = at.x + 3.0 / pixel_scale_x(f[2].plate);
        noise.y = at.y;
        noise.flux = mine.flux / 8.0;
        noise.snr = 0.8;
        noise.peak_snr = 2.0;
        f[2].detections.push_back(noise);
        f[2].detection_status.push_back(0);
    });
    ASSERT_EQ(l.movers.size(), 1u);
    EXPECT_EQ(measurements_near_truth(r, l.movers[0], 0, 0.3), 3);
}

// Faint untrailed movers with the example's Moffat PSF: the errors of their measurements
// against the truth scatter as the reported uncertainties say. (A measurement whose PSF fit
// failed in detection has only a rough centroid, several times less certain than any error
// model of a fit says; those are left out here.)
TEST(Linker, ReportedUncertaintiesMatchTheErrors) {
    const SimRun r = make_run("ordinary", [](sim::Scenario& sc) {
        sc.psf = "moffat";  // as in the example: a Gaussian fit of a faint one is too narrow
        sc.moffat_beta = 3.0;
        sc.movers.clear();
        for (int i = 0; i < 24; ++i) {
            sim::MoverSpec m;
            m.mag = 18.6 + 0.03 * i;  // SNR about 12 to 8
            m.rate = 0.5 + 0.05 * i;
            m.pa = 15.0 * i;
            m.fx = (i % 6 + 0.5) / 6.0;
            m.fy = (i / 6 + 0.5) / 4.0;
            sc.movers.push_back(m);
        }
    });
    Session s = session_of(r);
    Linked l = link(r);
    s.frames = l.frames;
    std::vector<double> ratios;
    size_t found = 0;
    for (const Mover& mv : l.movers) {
        for (size_t t = 0; t < r.ds.movers.size(); ++t) {
            if (measurements_near_truth(r, mv, t, 2.0) < 3) continue;
            ++found;
            for (const Measurement& m : mv.measurements) {
                const auto& truth = r.ds.frames[static_cast<size_t>(m.frame)].movers[t];
                double dx, dy;
                sky_offset(truth.ra, truth.dec, m.ra, m.dec, dx, dy);
                const PositionUncertainty u = position_uncertainty(s.frames, mv, m, s);
                const Frame& f = l.frames[static_cast<size_t>(m.frame)];
                if (!f.detections[static_cast<size_t>(mv.detections[static_cast<size_t>(m.frame)])].fitted) continue;
                ratios.push_back(dx / u.sig_ra);
                ratios.push_back(dy / u.sig_dec);
            }
        }
    }
    EXPECT_GE(found, 16u);
    EXPECT_GE(ratios.size(), 120u);
    double sum2 = 0.0;
    for (double v : ratios) sum2 += v * v;
    const double spread = std::sqrt(sum2 / static_cast<double>(ratios.size()));
    EXPECT_GT(spread, 0.8);
    EXPECT_LT(spread, 1.2);
}

// A trailed detection must lie along the motion with the length the motion gives.
TEST(Linker, TrailsMustAgreeWithTheMotion) {
    const SimRun& r = ordinary();
    struct Case {
        const char* name;
        double length, turn;  // px, radians from the motion
        bool found;
    };
    for (const Case c : {Case{"along", 2.0, 0.0, true}, Case{"reversed", 2.0, kPi, true},
                         Case{"across", 2.0, 0.5 * kPi, false}, Case{"too long", 6.0, 0.0, false}}) {
        const Linked l = link(r, [&](std::vector<Frame>& frames, Settings&) {
            for (size_t k = 0; k < frames.size(); ++k) {
                const auto& t = r.ds.frames[k].movers[0];
                const int d = truth_detection(r, frames, k);
                ASSERT_GE(d, 0);
                Detection& det = frames[k].detections[static_cast<size_t>(d)];
                det.trail_length = c.length;
                det.trail_angle = std::atan2(t.y_end - t.y_start, t.x_end - t.x_start) + c.turn;
            }
        });
        EXPECT_EQ(l.movers.size(), c.found ? 1u : 0u) << c.name;
        if (c.found && !l.movers.empty()) {
            EXPECT_EQ(l.movers[0].measurements[0].trail_length, c.length);
            EXPECT_NEAR(std::hypot(l.movers[0].measurements[0].trail_cos, l.movers[0].measurements[0].trail_sin), 1.0,
                        1e-12);
        }
    }
}

TEST(Linker, DiagnosticLines) {
    const SimRun& r = ordinary();
    const auto& t0 = r.ds.frames[0].movers[0];
    const auto& t1 = r.ds.frames[1].movers[0];
    double dxi, deta;
    sky_offset(t0.ra, t0.dec, t1.ra, t1.dec, dxi, deta);
    const double hours = (r.ds.frames[1].jd_mid - r.ds.frames[0].jd_mid) * 24.0;
    char probe[160];
    std::snprintf(probe, sizeof probe, "%.8f %.8f %.8f %.6f %.6f", t0.ra, t0.dec, r.ds.frames[0].jd_mid, dxi / hours,
                  deta / hours);
    const Linked quiet = link(r);
    EXPECT_TRUE(quiet.log.empty());
    const Linked l = link(r, [&](auto&, Settings& s) {
        s["link_probe"] = probe;
        s["trail_debug"] = "1";
    });
    ASSERT_EQ(l.movers.size(), 1u);
    for (int k = 1; k <= 4; ++k) EXPECT_TRUE(logged(l, "link probe: frame " + std::to_string(k) + ": det ")) << k;
    EXPECT_TRUE(logged(l, "link probe: anchors 1–4: accepted (nf 4, rms "));
    EXPECT_TRUE(logged(l, "link probe: anchors 2–4: rejected by anchor already used"));
    EXPECT_TRUE(logged(l, "linking trails: "));
    EXPECT_TRUE(logged(l, " hypotheses in the E test, "));
    for (const auto& line : l.log) EXPECT_LT(line.size(), 256u);
}

// Bad input: the run completes, links what it can, says what it left out, and every
// measurement it reports is a finite measurement of the asteroid.
TEST(Linker, BadInput) {
    const SimRun& r = ordinary();
    struct Case {
        const char* name;
        std::function<void(std::vector<Frame>&, Settings&)> edit;
        size_t min_measurements, max_measurements;  // of the one mover expected; 0, 0: none
        const char* log;
    };
    const Case cases[] = {
        {"fewer than three solved", [](auto& f, auto&) { f[0].solved = f[1].solved = false; }, 0, 0, nullptr},
        {"fewer than three usable",
         [](auto& f, auto&) {
             f[0].solved = false;
             f[1].jd = kNaN;
         },
         0, 0, "linking: 2 usable solved image(s); motion needs at least 3"},
        {"equal times", [](auto& f, auto&) { f[1].jd = f[0].jd; }, 0, 4, "have the same time"},
        {"all times equal", [](auto& f, auto&) { for (auto& x : f) x.jd = f[0].jd; }, 0, 0, "have the same time"},
        {"unsorted times", [](auto& f, auto&) { std::swap(f[0], f[3]); std::swap(f[1], f[2]); }, 4, 4, nullptr},
        {"time not valid", [](auto& f, auto&) { f[2].jd = kNaN; }, 3, 3, "image 3 left out: no valid observation time"},
        {"frame without detections",
         [](auto& f, auto&) {
             f[1].detections.clear();
             f[1].detection_status.clear();
             f[1].plate.matched_detections.clear();
             f[1].plate.match_used.clear();
         },
         3, 3, nullptr},
        {"every detection flagged", [](auto& f, auto&) { for (auto& x : f) std::fill(x.detection_status.begin(), x.detection_status.end(), 2); }, 0, 0, nullptr},
        {"status list missing", [](auto& f, auto&) { for (auto& x : f) x.detection_status.clear(); }, 4, 4, nullptr},
        {"non-finite values",
         [&](auto& f, auto&) {
             for (size_t k = 0; k < f.size(); ++k) {
                 const int mine = truth_detection(r, f, k);
                 for (size_t d = k; d < f[k].detections.size(); d += 7) {
                     if (static_cast<int>(d) == mine) continue;
                     Detection& det = f[k].detections[d];
                     (d % 3 == 0 ? det.x : d % 3 == 1 ? det.flux : det.y) = kNaN;
                     det.snr = kNaN;
                     det.fwhm = kNaN;
                 }
             }
             f[1].detections[static_cast<size_t>(truth_detection(r, f, 1))].y = kNaN;
         },
         3, 3, "detection(s) with non-finite values left out"},
        {"unusable plate", [](auto& f, auto&) { f[0].plate.xi_terms.clear(); }, 3, 3, "image 1 left out: unusable plate solution"},
    };
    for (const Case& c : cases) {
        const Linked l = link(r, c.edit);
        if (c.log) {
            EXPECT_TRUE(logged(l, c.log)) << c.name;
        }
        EXPECT_LE(l.movers.size(), c.max_measurements > 0 ? 1u : 0u) << c.name;
        for (const Mover& mv : l.movers) {
            EXPECT_GE(mv.measurements.size(), std::max<size_t>(3, c.min_measurements)) << c.name;
            EXPECT_LE(mv.measurements.size(), c.max_measurements) << c.name;
            EXPECT_EQ(mv.detections.size(), l.frames.size()) << c.name;
            double last = -1e300;
            for (const Measurement& m : mv.measurements) {
                EXPECT_TRUE(std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.ra) && std::isfinite(m.dec) &&
                            std::isfinite(m.jd) && std::isfinite(m.flux))
                    << c.name;
                EXPECT_GE(m.jd, last) << c.name;
                last = m.jd;
            }
        }
        if (c.min_measurements > 0) {
            ASSERT_EQ(l.movers.size(), 1u) << c.name;
            EXPECT_EQ(l.movers[0].measurements.size(), c.min_measurements) << c.name;
        }
    }
}

// A faint mover 2.3 FWHM from a mover 3 magnitudes brighter: where the detection found it,
// the two-source fit moves it closer to the truth.
TEST(Linker, SeparatesAFaintDetectionFromABrightNeighbour) {
    const SimRun r = make_run("ordinary", [](sim::Scenario& sc) {
        sc.psf = "gaussian";
        sim::MoverSpec bright = sc.movers[0];
        bright.mag = 14.0;
        bright.fx = 0.3;
        bright.fy = 0.4;
        sim::MoverSpec faint = bright;
        faint.mag = 17.0;
        faint.fx += 10.0 / (sc.width - 1);
        sc.movers.push_back(bright);
        sc.movers.push_back(faint);
    });
    const Linked l = link(r);
    double before = 0.0, after = 0.0;
    int frames = 0;
    for (size_t k = 0; k < l.frames.size(); ++k) {
        const auto& t = r.ds.frames[k].movers[2];
        const int d = truth_detection(r, r.result.frames, k, 2);
        if (d < 0) continue;
        const Detection& was = r.result.frames[k].detections[static_cast<size_t>(d)];
        const Detection& now = l.frames[k].detections[static_cast<size_t>(d)];
        if (std::hypot(was.x - t.x, was.y - t.y) > 0.5) continue;  // merged with the neighbour
        before += std::hypot(was.x - t.x, was.y - t.y);
        after += std::hypot(now.x - t.x, now.y - t.y);
        ++frames;
    }
    ASSERT_GE(frames, 2);
    EXPECT_LT(after, 0.5 * before);
    EXPECT_GE(l.movers.size(), 2u);  // the asteroid and the bright mover
}

// Each case's movers, in the order kept by the filter.
TEST(BrightnessFilter, KeepsMoversOfSteadyBrightness) {
    auto frames = [](double colour_term) {
        std::vector<Frame> f(4);
        for (auto& x : f) {
            x.solved = true;
            x.plate.color_term = colour_term;
        }
        return f;
    };
    auto mover = [](std::vector<double> mags, double snr) {
        Mover m;
        for (double mag : mags) {
            Measurement me;
            me.mag = mag;
            me.snr = snr;
            m.measurements.push_back(me);
        }
        return m;
    };
    struct Case {
        const char* name;
        double colour_term;
        Mover mover;
        bool kept;
    };
    auto peak_only = [&](std::vector<double> mags, double peak_snr) {
        Mover m = mover(std::move(mags), 0.0);
        for (auto& x : m.measurements) x.peak_snr = peak_snr;
        return m;
    };
    const Case cases[] = {
        {"steady", 0.05, mover({17.0, 17.05, 16.98, 17.02}, 50), true},
        {"faint and noisy", 0.05, mover({19.0, 19.6, 18.6, 19.2}, 5), true},
        {"a star picked up, no colour terms", 0.0, mover({17.0, 17.0, 17.0, 14.5}, 50), false},
        {"two magnitudes fainter once, no colour terms", 0.0, mover({17.0, 19.0, 17.0, 17.0}, 50), true},
        {"two magnitudes fainter once, colour terms", 0.05, mover({17.0, 19.0, 17.0, 17.0}, 50), false},
        {"one measurement", 0.05, mover({17.0}, 50), true},
        {"one usable measurement", 0.05, mover({17.0, kNaN, 95.0}, 50), true},
        {"peak snr when there is no snr", 0.05, peak_only({17.0, 19.0, 17.0}, 50), false},
        {"no snr at all", 0.05, peak_only({17.0, 19.0, 17.0}, 0.5), true},
    };
    for (const Case& c : cases) {
        std::vector<Mover> movers{mover({16.0, 16.0, 16.0}, 80), c.mover, mover({18.0, 18.01}, 20)};
        brightness_filter(frames(c.colour_term), movers);
        ASSERT_EQ(movers.size(), c.kept ? 3u : 2u) << c.name;
        EXPECT_EQ(movers.front().measurements[0].mag, 16.0) << c.name;
        EXPECT_EQ(movers.back().measurements[0].mag, 18.0) << c.name;
    }
}

}  // namespace
