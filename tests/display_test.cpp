// Display stretch and histogram: percentiles, grey levels and bins against values worked out
// by hand, the counting order against a plain sort, and the interface's gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "astrometry/display.h"
#include "orvane_engine.h"
#include "session/session.h"

using namespace orvane;

namespace {

// A session whose results are valid, with one frame of the given pixels (one row).
struct OneFrame {
    Session s;
    explicit OneFrame(std::vector<uint16_t> pixels) {
        Frame f;
        f.width = static_cast<int32_t>(pixels.size());
        f.height = 1;
        f.pixels = std::move(pixels);
        s.frames.push_back(std::move(f));
        s.results_valid = true;
    }
    std::vector<uint8_t> grey(double lo, double hi, int stretch, int invert) {
        std::vector<uint8_t> rgba(s.frames[0].pixels.size() * 4, 7);
        engine_render(&s, 0, lo, hi, stretch, invert, rgba.data());
        std::vector<uint8_t> g;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            EXPECT_EQ(rgba[i], rgba[i + 1]);
            EXPECT_EQ(rgba[i], rgba[i + 2]);
            EXPECT_EQ(rgba[i + 3], 255);
            g.push_back(rgba[i]);
        }
        return g;
    }
};

TEST(Display, PercentilesInterpolateBetweenSortedValues) {
    const std::vector<uint16_t> v = {40, 10, 50, 30, 20};  // sorted: 10 20 30 40 50
    const struct {
        double p, expect;
    } cases[] = {
        {0, 10},   {100, 50}, {50, 30},
        {10, 14},  // c = 0.4: 10 * 0.6 + 20 * 0.4
        {87.5, 45},  // c = 3.5
        {-5, 10},  {150, 50}, {NAN, 10},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(pixel_percentile(v, c.p), c.expect) << c.p;
    EXPECT_EQ(pixel_percentile(std::vector<uint16_t>{}, 50), 0.0);
    EXPECT_EQ(pixel_percentile(std::vector<uint16_t>{65535}, 100), 65535.0);
}

// The counted order is the sorted order: percentiles of random pixels match those of a
// sorted copy, read by the same rule.
TEST(Display, CountingOrderMatchesASortedCopy) {
    std::mt19937 rng(5);
    std::vector<uint16_t> v(20011);
    for (auto& x : v) x = static_cast<uint16_t>(std::min(65535.0, std::abs(std::normal_distribution<>(900, 300)(rng))));
    v[17] = 65535;
    v[4000] = 0;
    std::vector<uint16_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (double p : {0.0, 0.1, 1.0, 33.3, 50.0, 99.5, 99.9, 100.0}) {
        const double c = p / 100.0 * (sorted.size() - 1);
        const size_t i = static_cast<size_t>(std::floor(c));
        const double f = c - i;
        const double expect = i + 1 < sorted.size() ? sorted[i] * (1 - f) + sorted[i + 1] * f : sorted[i];
        EXPECT_DOUBLE_EQ(pixel_percentile(v, p), expect) << p;
    }
}

TEST(Display, GreyLevelsOfEachCurve) {
    OneFrame f({0, 100, 200, 300, 400});  // lo 0, hi 400 at percentiles 0 and 100
    const struct {
        int stretch, invert;
        std::vector<uint8_t> grey;
    } cases[] = {
        {0, 0, {0, 64, 128, 191, 255}},    // 63.75, 127.5 (half away from zero), 191.25
        {0, 1, {255, 191, 128, 64, 0}},
        {1, 0, {0, 128, 180, 221, 255}},   // sqrt: 127.5, 180.3, 220.8
        {2, 0, {0, 204, 229, 244, 255}},   // log10(1000 t + 1) / 3: 0.7999, 0.9000, 0.9585
        {7, 0, {0, 64, 128, 191, 255}},    // any other kind is linear
    };
    for (const auto& c : cases) EXPECT_EQ(f.grey(0, 100, c.stretch, c.invert), c.grey) << c.stretch;
    // Percentiles 25 and 75 clip at 100 and 300.
    EXPECT_EQ(f.grey(25, 75, 0, 0), (std::vector<uint8_t>{0, 0, 128, 255, 255}));
}

TEST(Display, FlatFrameIsBlackOrWhiteWhenInverted) {
    OneFrame f(std::vector<uint16_t>(6, 1234));
    EXPECT_EQ(f.grey(50, 99.5, 1, 0), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(f.grey(50, 99.5, 1, 1), std::vector<uint8_t>(6, 255));
}

TEST(Display, RenderDoesNothingUnlessTheFrameCanBeShown) {
    OneFrame f({0, 400});
    std::vector<uint8_t> rgba(8, 7);
    engine_render(nullptr, 0, 0, 100, 0, 0, rgba.data());
    engine_render(&f.s, 1, 0, 100, 0, 0, rgba.data());
    engine_render(&f.s, -1, 0, 100, 0, 0, rgba.data());
    engine_render(&f.s, 0, 0, 100, 0, 0, nullptr);
    f.s.results_valid = false;
    engine_render(&f.s, 0, 0, 100, 0, 0, rgba.data());
    EXPECT_EQ(rgba, std::vector<uint8_t>(8, 7));
}

// 2000 pixels: 0, 10 twice, 29 x 500, 31 x 500, 69 x 497, 71 x 497, 90 twice, 1000. The 0.1 and
// 99.9 percentiles fall between equal neighbours: lo 10, hi 90, so 0 and 1000 are left out;
// four bins of (v - 10) / 80 * 4 split at 30, 50 and 70, and 90 (= hi) lands in the last.
TEST(Display, HistogramCountsBetweenTheOuterPercentiles) {
    std::vector<uint16_t> v = {1000, 90, 90, 0, 10, 10};
    for (auto [value, count] : {std::pair{29, 500}, {31, 500}, {69, 497}, {71, 497}})
        v.insert(v.end(), static_cast<size_t>(count), static_cast<uint16_t>(value));
    OneFrame f(v);
    double counts[4] = {-1, -1, -1, -1};
    double range[2] = {0, 0};
    ASSERT_EQ(engine_histogram(&f.s, 0, 4, counts, range), 1);
    EXPECT_EQ(std::vector<double>(counts, counts + 4), (std::vector<double>{502, 500, 497, 499}));
    EXPECT_DOUBLE_EQ(range[0], 10.0);
    EXPECT_DOUBLE_EQ(range[1], 90.0);
    ASSERT_EQ(engine_histogram(&f.s, 0, 1, counts, nullptr), 1);
    EXPECT_EQ(counts[0], 1998);

    OneFrame flat(std::vector<uint16_t>(5, 300));  // hi = lo + 1: every pixel in bin 0
    ASSERT_EQ(engine_histogram(&flat.s, 0, 3, counts, range), 1);
    EXPECT_EQ(std::vector<double>(counts, counts + 3), (std::vector<double>{5, 0, 0}));
    EXPECT_EQ(range[1], 301.0);
}

TEST(Display, HistogramGates) {
    OneFrame f({1, 2, 3});
    double counts[2];
    EXPECT_EQ(engine_histogram(nullptr, 0, 2, counts, nullptr), 0);
    EXPECT_EQ(engine_histogram(&f.s, 1, 2, counts, nullptr), 0);
    EXPECT_EQ(engine_histogram(&f.s, 0, 0, counts, nullptr), 0);
    EXPECT_EQ(engine_histogram(&f.s, 0, 2, nullptr, nullptr), 0);
    OneFrame empty({});
    EXPECT_EQ(engine_histogram(&empty.s, 0, 2, counts, nullptr), 0);
    f.s.results_valid = false;
    EXPECT_EQ(engine_histogram(&f.s, 0, 2, counts, nullptr), 0);
}

}  // namespace
