// The sky simulator: its data sets read back through the engine's readers (images, times,
// catalogue, settings), and its truth agrees with the pixels it drew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "astrometry/catalog.h"
#include "image/image_reader.h"
#include "image/load_frame.h"
#include "orvane_engine.h"
#include "session/constants.h"
#include "session/settings.h"
#include "scratch.h"
#include "sim.h"

namespace sim = orvane::sim;
namespace fs = std::filesystem;

namespace {

// An empty folder of the test process for a data set.
std::string out_dir(const std::string& name) { return fixture::scratch("sim_" + name).string(); }

// Splits on sep and keeps only the non-empty pieces, so "a;;b;" gives {"a", "b"} and an empty
// string gives nothing; the loop runs to i == s.size() so that the last piece is pushed without a
// trailing separator.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            if (i > start) out.push_back(s.substr(start, i - start));
            // The next piece starts just past the separator; an empty run between two separators
            // leaves i == start and is skipped above.
            start = i + 1;
        }
    return out;
}

// A session as the application prepares the example: defaults, then the data set's .cfg,
// then the images named by example_images.
Session session_for(const std::string& dir, const std::string& cfg_name) {
    Session s;
    orvane::fill_default_settings(s.settings);
    // EXPECT rather than ASSERT: a .cfg that fails to load marks the test failed, but the session
    // still carries the defaults so the rest of the test can report what it finds.
    EXPECT_TRUE(orvane::load_config_file(s.settings, dir + "/" + cfg_name));
    // example_images holds file names separated by ';', relative to the data set's folder; each
    // becomes a full path in order, so image i of the session is frame i of the data set.
    for (const std::string& f : split(orvane::setting_text(s.settings, "example_images"), ';'))
        s.image_paths.push_back(dir + "/" + f);
    return s;
}

// Flux-weighted centroid in a square window about (x, y), the known background removed;
// re-centred until it settles.
bool centroid(const sim::SimFrame& f, double bias, double x, double y, int r, double& cx, double& cy,
              double& flux) {
    cx = x;
    cy = y;
    // Five passes: each re-centres the window on the rounded centroid of the previous pass, so a
    // start a pixel or two off still ends on the star; only the last pass's position and flux are
    // returned.
    for (int it = 0; it < 5; ++it) {
        int ix = static_cast<int>(std::lround(cx)), iy = static_cast<int>(std::lround(cy));
        // The whole (2r+1) x (2r+1) window must lie on the frame; one touching the edge (ix + r ==
        // width) is refused rather than clipped, since clipping would pull the centroid inwards.
        if (ix - r < 0 || iy - r < 0 || ix + r >= f.width || iy + r >= f.height) return false;
        double sx = 0, sy = 0, s = 0;
        for (int j = iy - r; j <= iy + r; ++j)
            for (int i = ix - r; i <= ix + r; ++i) {
                // Both the bias and the simulator's own sky model are removed, so what remains is
                // source light plus noise; negative values are kept so that noise averages out
                // instead of biasing the centroid.
                double v = f.pixels[static_cast<size_t>(j) * f.width + i] - bias - f.sky_level(i, j);
                sx += v * i;
                sy += v * j;
                s += v;
            }
        // Written as !(s > 0) so that a zero, negative or NaN total all refuse, and the division
        // below never runs on them.
        if (!(s > 0)) return false;
        cx = sx / s;
        cy = sy / s;
        flux = s;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Read-back through the engine: every header variant the scenarios use.

class SimReadBack : public ::testing::TestWithParam<const char*> {};

TEST_P(SimReadBack, ImagesTimesAndCatalogueReadBackThroughTheEngine) {
    const std::string name = GetParam();
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(name));
    sim::DataSet ds = sim::simulate(sc);
    const std::string dir = out_dir(name);
    sim::write_dataset(ds, dir);

    Session s = session_for(dir, sc.name + ".cfg");
    ASSERT_EQ(s.image_paths.size(), ds.frames.size());
    // The plate scale implied by the .cfg: pixel width over focal length is the angle per pixel in
    // radians, times the arcseconds per radian, which must match the scenario's x scale to 1e-9
    // "/px.
    EXPECT_NEAR(orvane::setting_number(s.settings, "pixel_width_mm") /
                    orvane::setting_number(s.settings, "focal_length_mm") * orvane::kArcsecPerRadianTo3Places,
                sc.scale_x(), 1e-9);
    for (size_t i = 0; i < ds.frames.size(); ++i) {
        const sim::SimFrame& f = ds.frames[i];
        orvane::Image img = orvane::load_frame(s, i, false);
        ASSERT_EQ(img.width, f.width);
        ASSERT_EQ(img.height, f.height);
        // The engine must return the simulator's pixels exactly, value for value, whatever the
        // header's BITPIX.
        EXPECT_TRUE(img.pixels == f.pixels) << "frame " << i;
        EXPECT_NEAR(img.jd, f.jd_mid, 2e-8) << "frame " << i;  // about 2 ms
        EXPECT_DOUBLE_EQ(img.exposure, sc.exposure_s);
        // When the scenario writes no gain keyword, the image reports 0 and the gain must come
        // from the .cfg instead.
        EXPECT_DOUBLE_EQ(img.gain, sc.header_gain ? sc.gain : 0.0);
        if (!sc.header_gain) {
            EXPECT_DOUBLE_EQ(orvane::setting_number(s.settings, "gain"), sc.gain);
        }
    }
    // Frames are the stated interval apart, mid-exposure to mid-exposure.
    for (size_t i = 1; i < ds.frames.size(); ++i)
        EXPECT_NEAR((ds.frames[i].jd_mid - ds.frames[i - 1].jd_mid) * 86400.0, sc.interval_s, 2e-3);

    // The catalogue at the epoch the run would use, with its own faint limit.
    const double epoch = ds.frames[0].epoch;
    const std::string cat = dir + "/" + orvane::setting_text(s.settings, "example_catalog");
    const double faint = orvane::setting_number(s.settings, "catalog_faint_mag");
    // With a RUWE limit of 0.0 the test expects every catalogued star back; the 1.4 limit further
    // down drops some.
    orvane::RefCatalog rc = orvane::read_catalog(cat, epoch, faint, 0.0);
    std::vector<const sim::CatalogStar*> rows;
    for (const sim::CatalogStar& st : ds.stars)
        if (st.in_catalog) rows.push_back(&st);
    // The catalogue is expected brightest first (by rpmag), ties kept in file-row order, so the
    // k-th entry of rc can be compared with rows[k].
    std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) {
        return a->rpmag != b->rpmag ? a->rpmag < b->rpmag : a->row < b->row;
    });
    ASSERT_EQ(rc.size(), rows.size());
    ASSERT_EQ(static_cast<int>(rows.size()), ds.catalog_rows);
    ASSERT_TRUE(rc.has_err());
    ASSERT_TRUE(rc.has_color());
    // Years from the catalogue's reference epoch 2016.0 to the frames' epoch; the proper-motion
    // error grows with this.
    const double T = epoch - 2016.0;
    for (size_t k = 0; k < rows.size(); ++k) {
        double ra, dec;
        rows[k]->catalog_position(epoch, ra, dec);
        EXPECT_NEAR(rc.ra[k], ra, 1e-9);
        EXPECT_NEAR(rc.dec[k], dec, 1e-9);
        EXPECT_NEAR(rc.mag[k], rows[k]->rpmag, 1e-6);
        EXPECT_NEAR(rc.color[k], rows[k]->bpmag - rows[k]->rpmag, 1e-6);
        const sim::CatalogStar& st = *rows[k];
        // Stars written without proper motion add no proper-motion error; e_ra and e_dec are
        // halved together as a mean per-axis variance.
        double pm2 = st.has_pm ? st.e_pmra * st.e_pmra + st.e_pmdec * st.e_pmdec : 0.0;
        // Expected error: the root of half the summed variances, divided by 1000. For e_ra = e_dec
        // = 0.3 and no proper motion: sqrt(0.5 * 0.18) / 1000 = 0.0003.
        EXPECT_NEAR(rc.err[k], std::sqrt(0.5 * (st.e_ra * st.e_ra + st.e_dec * st.e_dec + pm2 * T * T)) / 1000.0,
                    1e-9);
    }
    // Each star's truth names its catalogue position at the frame's epoch.
    for (const sim::SourceTruth& t : ds.frames[0].stars) {
        // t.index points back into ds.stars, the full list that includes stars left out of the
        // catalogue.
        const sim::CatalogStar& st = ds.stars[static_cast<size_t>(t.index)];
        // A NaN catalogue RA marks exactly the stars the catalogue does not hold; every other star
        // carries its catalogue position at the epoch.
        EXPECT_EQ(std::isnan(t.cat_ra), !st.in_catalog);
        if (st.in_catalog) {
            double ra, dec;
            st.catalog_position(epoch, ra, dec);
            EXPECT_DOUBLE_EQ(t.cat_ra, ra);
            EXPECT_DOUBLE_EQ(t.cat_dec, dec);
        }
    }
    // The RUWE limit drops exactly the poorly behaved stars.
    size_t good = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](auto* r) { return r->ruwe <= 1.4; }));
    // The same file read with a RUWE limit of 1.4 keeps only the rows with ruwe <= 1.4, counted
    // directly from the simulator's stars.
    EXPECT_EQ(orvane::read_catalog(cat, epoch, faint, 1.4).size(), good);
}

// Each scenario is chosen for the header form noted beside it, so that every way the engine reads
// size, time, gain and pointing is covered once.
INSTANTIATE_TEST_SUITE_P(Scenarios, SimReadBack,
                         ::testing::Values("ordinary",          // BITPIX 16, DATE-OBS start, OBJCTRA
                                           "rotated_mirrored",  // BITPIX -32, CRVAL
                                           "distorted",         // DATE-OBS + TIME-OBS, middle
                                           "sparse",            // BITPIX 32, MJD-OBS
                                           "noisy_saturated",   // gain in the .cfg only
                                           "faint_mover"));     // DATE-OBS marks the end

TEST(Sim, OtherPixelFormatsKeepThePixels) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("sparse"));
    sc.frames = 1;
    sim::DataSet ds = sim::simulate(sc);
    // One simulated frame is written twice in formats the scenarios do not use; only the written
    // BITPIX changes, not the pixels.
    for (int bitpix : {-64, 8}) {
        ds.scenario.bitpix = bitpix;
        const std::string dir = out_dir("bitpix" + std::to_string(bitpix));
        sim::write_dataset(ds, dir);
        orvane::Image img = orvane::read_image(dir + "/" + ds.frames[0].file_name, false, false, true);
        ASSERT_EQ(img.pixels.size(), ds.frames[0].pixels.size());
        int worst = 0;
        for (size_t i = 0; i < img.pixels.size(); ++i)
            worst = std::max(worst, std::abs(int(img.pixels[i]) - int(ds.frames[0].pixels[i])));
        // At 8 bits the 16-bit range is stored in steps of 65535 / 255 = 257, so rounding can be
        // off by up to half a step, about 128.5; hence 129. At -64 the values must come back
        // exact.
        EXPECT_LE(worst, bitpix == 8 ? 129 : 0) << "BITPIX " << bitpix;  // 8 bits: steps of 257
    }
}

// ---------------------------------------------------------------------------------------------
// Truth against pixels.

class SimCentroid : public ::testing::TestWithParam<const char*> {};

TEST_P(SimCentroid, IsolatedStarsAndMoversSitAtTheirTruePositions) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path(GetParam()));
    // Noise, hot pixels and cosmic rays are turned off so that the centroid reflects only the
    // drawn profiles; two frames are enough to exercise both the stars and the movers.
    sc.noise = false;
    sc.hot_pixels = 0;
    sc.cosmic_rays = 0;
    sc.frames = 2;
    sim::DataSet ds = sim::simulate(sc);
    const double fwhm = sc.fwhm_px();
    // The window's half-size is 5 FWHM for a Moffat profile, whose wings carry more light, and 3
    // FWHM otherwise. For FWHM 4.4 px with Moffat, ceil(22.0) = 22 px.
    const int r = static_cast<int>(std::ceil((sc.psf == "moffat" ? 5.0 : 3.0) * fwhm));
    int movers_checked = 0;
    for (const sim::SimFrame& f : ds.frames) {
        int checked = 0;
        for (const sim::SourceTruth& t : f.stars) {
            // Saturated cores are clipped, which shifts both centroid and flux, and stars under
            // 2000 ADU are too faint to hold 0.02 px; both are left out.
            if (t.saturated || t.flux < 2000.0) continue;
            bool isolated = true;
            auto near = [&](const sim::SourceTruth& o) {
                // A neighbour counts as near when it lies, on both axes, within the window plus 4
                // FWHM of wing plus its own trail length, so that no light of it reaches the
                // window.
                return &o != &t && std::fabs(o.x - t.x) < r + 4 * fwhm + o.trail_px &&
                       std::fabs(o.y - t.y) < r + 4 * fwhm + o.trail_px;
            };
            for (const auto& o : f.stars) isolated = isolated && !near(o);
            for (const auto& o : f.movers) isolated = isolated && !near(o);
            if (!isolated) continue;
            double cx, cy, flux;
            if (!centroid(f, sc.bias_adu, t.x, t.y, r, cx, cy, flux)) continue;
            EXPECT_NEAR(cx, t.x, 0.02) << GetParam() << " star " << t.index;
            EXPECT_NEAR(cy, t.y, 0.02) << GetParam() << " star " << t.index;
            // Noise-free wings below half an ADU round away: a faint Moffat star loses ~2 %.
            EXPECT_NEAR(flux / t.flux, 1.0, 0.03) << GetParam() << " star " << t.index;
            ++checked;
        }
        EXPECT_GE(checked, 3) << GetParam();
        // A trail's light is centred on the mover's mid-exposure position.
        for (const sim::SourceTruth& m : f.movers) {
            double cx, cy, flux;
            // The mover's window grows by half its trail, rounded up, so that the whole streak
            // falls inside: a 7.9 px trail adds ceil(3.95) = 4 px.
            int rm = r + static_cast<int>(std::ceil(m.trail_px / 2));
            // A centroid that cannot be taken (window off the frame, no net flux) simply skips the
            // mover; only those both measured and isolated are checked.
            if (!centroid(f, sc.bias_adu, m.x, m.y, rm, cx, cy, flux)) continue;
            bool isolated = true;
            for (const auto& o : f.stars)
                isolated = isolated && !(std::fabs(o.x - m.x) < rm + 4 * fwhm && std::fabs(o.y - m.y) < rm + 4 * fwhm);
            if (!isolated) continue;
            EXPECT_NEAR(cx, m.x, 0.02) << GetParam() << " mover " << m.index;
            EXPECT_NEAR(cy, m.y, 0.02) << GetParam() << " mover " << m.index;
            ++movers_checked;
        }
    }
    // Only fast_mover must have checked trails; in the other scenarios the movers may all be
    // crowded out.
    if (std::string(GetParam()) == "fast_mover") {
        EXPECT_GE(movers_checked, 2);  // the trails, not only round images
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimCentroid,
                         ::testing::Values("ordinary", "rotated_mirrored", "distorted", "fast_mover"));

TEST(Sim, TrailLengthAndDirectionFollowTheMotion) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("fast_mover"));
    sim::DataSet ds = sim::simulate(sc);
    const sim::SourceTruth& m = ds.frames[0].movers[0];
    // 30"/min for 60 s on an undistorted, unrotated plate: pa 65 moves east (x decreases) and north.
    EXPECT_NEAR(m.trail_px, 30.0 / sc.scale_x(), 0.01 * 30.0 / sc.scale_x());
    EXPECT_LT(m.x_end, m.x_start);
    EXPECT_GT(m.y_end, m.y_start);
    // atan2 of (eastward, northward) pixel motion gives the position angle from north through
    // east; with x decreasing eastward, east is x_start - x_end.
    EXPECT_NEAR(std::atan2(m.x_start - m.x_end, m.y_end - m.y_start) * 180.0 / orvane::kPi, 65.0, 0.5);
    // The truth's x is the mid-exposure position, halfway along the trail.
    EXPECT_NEAR(0.5 * (m.x_start + m.x_end), m.x, 0.01);
}

TEST(Sim, CatalogueDiffersFromTheTruthByTheStatedErrors) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("crowded"));
    // The stated errors are multiplied by 50, so the drawn offsets dwarf the rounding of the
    // written coordinates, which would otherwise add variance the chi-square does not allow for.
    sc.catalog_error_scale = 50.0;  // errors well above the rounding of the written values
    sc.ruwe_fraction = 0.0;
    sc.frames = 1;
    // Only the catalogue matters here; it covers the field plus a margin, so a 64 px image still
    // yields enough stars (n > 200 is asserted below).
    sc.width = sc.height = 64;  // the catalogue covers the margin; no need for a large image
    sim::DataSet ds = sim::simulate(sc);
    const double epoch = 2026.2, T = epoch - 2016.0;
    double chi2 = 0;
    int n = 0;
    for (const sim::CatalogStar& st : ds.stars) {
        if (!st.in_catalog || !st.has_pm) continue;
        double tr, td, cr, cd;
        st.true_position(epoch, tr, td);
        st.catalog_position(epoch, cr, cd);
        // RA differences are scaled by cos(dec) to give arc on the sky; degrees to milliarcseconds
        // is 3600 * 1000 = 3.6e6.
        double dra = (cr - tr) * std::cos(td * orvane::kPi / 180.0) * 3.6e6, dde = (cd - td) * 3.6e6;  // mas
        // Per-axis variance at the epoch: the position error plus the proper-motion error carried
        // over T years, both in mas.
        double sra2 = st.e_ra * st.e_ra + st.e_pmra * st.e_pmra * T * T;
        double sde2 = st.e_dec * st.e_dec + st.e_pmdec * st.e_pmdec * T * T;
        chi2 += dra * dra / sra2 + dde * dde / sde2;
        n += 2;
    }
    ASSERT_GT(n, 200);
    // If the catalogue offsets scatter by the stated errors, chi-square per coordinate is near 1;
    // with n > 200 its own scatter is about sqrt(2 / n), below 0.1.
    EXPECT_NEAR(chi2 / n, 1.0, 0.15);
}

TEST(Sim, SaturatedStarsHotPixelsAndCosmicRaysAreInThePixels) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("noisy_saturated"));
    sc.frames = 1;
    sim::DataSet ds = sim::simulate(sc);
    const sim::SimFrame& f = ds.frames[0];
    // Reads the pixel nearest to (x, y), rounding both coordinates.
    auto at = [&](double x, double y) {
        return f.pixels[static_cast<size_t>(std::lround(y)) * f.width + static_cast<size_t>(std::lround(x))];
    };
    int saturated = 0;
    for (const sim::SourceTruth& t : f.stars) {
        if (!t.saturated) continue;
        ++saturated;
        // A saturated star's central pixel must sit exactly at the saturation level, not merely
        // near it.
        EXPECT_EQ(at(t.x, t.y), sc.saturation_adu) << "star " << t.index;
    }
    EXPECT_GE(saturated, 3);
    // The frame's brightest pixel must equal the saturation level: nothing may exceed it, and
    // saturated stars reach it.
    uint16_t top = *std::max_element(f.pixels.begin(), f.pixels.end());
    EXPECT_EQ(top, sc.saturation_adu);
    for (const sim::HotPixel& h : ds.hot_pixels)  // far above the sky noise (about 40 ADU)
        EXPECT_GT(at(h.x, h.y), sc.bias_adu + f.sky_level(h.x, h.y) + 0.5 * h.adu - 200) << h.x << "," << h.y;
    // Each frame must hold exactly the scenario's number of cosmic rays.
    ASSERT_EQ(f.cosmic_rays.size(), static_cast<size_t>(sc.cosmic_rays));
    for (const sim::CosmicRay& c : f.cosmic_rays) {
        uint16_t hit = 0;
        // Samples the ray's segment from (x0, y0) to (x1, y1) in steps of 0.05 and keeps the
        // brightest pixel hit.
        for (double a = 0; a <= 1.0; a += 0.05) hit = std::max(hit, at(c.x0 + a * (c.x1 - c.x0), c.y0 + a * (c.y1 - c.y0)));
        // The track must rise more than 200 ADU above bias and sky, well clear of the sky noise.
        EXPECT_GT(hit, sc.bias_adu + f.sky_level(c.x0, c.y0) + 200) << c.x0 << "," << c.y0;
    }
}

TEST(Sim, SameSeedSameDataDifferentSeedDifferentNoise) {
    sim::Scenario sc = sim::load_scenario(sim::scenario_path("ordinary"));
    sc.frames = 1;
    sim::DataSet a = sim::simulate(sc), b = sim::simulate(sc);
    // The same scenario and seed must give identical pixels and an identical catalogue text.
    EXPECT_TRUE(a.frames[0].pixels == b.frames[0].pixels);
    EXPECT_EQ(sim::catalog_tsv(a), sim::catalog_tsv(b));
    sc.seed += 1;
    sim::DataSet c = sim::simulate(sc);
    // Changing only the seed must change the pixels.
    EXPECT_FALSE(a.frames[0].pixels == c.frames[0].pixels);
}

TEST(Sim, PlateMappingRoundTripsAndHasTheRightParity) {
    for (const char* name : {"ordinary", "rotated_mirrored", "distorted"}) {
        sim::Scenario sc = sim::load_scenario(sim::scenario_path(name));
        sc.frames = 1;
        // Only the plate model is needed, so few stars are drawn.
        sc.star_density = 0.01;
        const sim::PlateModel p = sim::simulate(sc).frames[0].plate;
        // A 3 x 3 grid of corners, edges and an interior point, so that distortion at the frame's
        // edges is exercised too.
        for (double x : {0.0, 0.37 * sc.width, sc.width - 1.0})
            for (double y : {0.0, 0.61 * sc.height, sc.height - 1.0}) {
                double ra, dec, x2, y2;
                p.pixel_to_sky(x, y, ra, dec);
                // The inverse must succeed and return the starting pixel to 1e-6 px.
                ASSERT_TRUE(p.sky_to_pixel(ra, dec, x2, y2));
                EXPECT_NEAR(x2, x, 1e-6) << name;
                EXPECT_NEAR(y2, y, 1e-6) << name;
            }
        // Orientation of the pixel axes on the sky: the sign of the Jacobian determinant.
        double xi0, eta0, xi1, eta1, xi2, eta2;
        p.pixel_to_standard(p.cx, p.cy, xi0, eta0);
        p.pixel_to_standard(p.cx + 1, p.cy, xi1, eta1);
        p.pixel_to_standard(p.cx, p.cy + 1, xi2, eta2);
        // The determinant of the pixel-to-sky Jacobian, taken from one-pixel steps along x and y
        // at the plate centre; its sign gives the orientation of the pixel axes on the sky.
        double det = (xi1 - xi0) * (eta2 - eta0) - (xi2 - xi0) * (eta1 - eta0);
        // A positive determinant is expected exactly when the scenario is mirrored.
        EXPECT_EQ(det > 0, sc.mirror) << name;
        // The root of |det| is the geometric mean of the two axis scales, which must match
        // sqrt(scale_x * scale_y).
        EXPECT_NEAR(std::sqrt(std::fabs(det)), std::sqrt(sc.scale_x() * sc.scale_y()), 0.01) << name;
    }
}

TEST(Sim, BadScenarioTextIsRefusedWithTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"width = 100\ncolour = red\n", "line 2: unknown key colour"},
        {"width = wide\n", "line 1 (width)"},
        {"psf = airy\n", "expected one of gaussian, moffat"},
        {"mover = mag 17 x 0.5 ra 10 dec 5\n", "give x, y or ra, dec"},
        {"date = 2026-02-30T00:00:00\n", "no such date"},
        {"name = ../escape\n", "may hold letters"},
        {"just words\n", "expected key = value"},
    };
    for (const Case& c : cases) {
        try {
            sim::Scenario sc = sim::parse_scenario(c.text);
            // Some errors may only surface when the scenario is simulated, so either step may
            // throw; a case fails only if both succeed.
            sim::simulate(sc);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            // The message must contain the expected text, which for key errors includes the line
            // number; an exception other than runtime_error escapes and fails the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The example data set that the build generates into the assets folder opens the way the
// application opens it: folder + example_images, folder + example_catalog, example_ra/dec.
TEST(Sim, BundledExampleOpensAsTheApplicationExpects) {
    // ORVANE_BINARY_DIR is the build's output folder, where the build writes the example data set.
    const std::string dir = std::string(ORVANE_BINARY_DIR) + "/bin/assets/example/";
    ASSERT_TRUE(fs::exists(dir + "example.cfg")) << "the build generates " << dir;
    const sim::Scenario sc = sim::load_scenario(sim::scenario_path("example"));
    Session s = session_for(dir, "example.cfg");
    ASSERT_EQ(s.image_paths.size(), 4u);
    double prev = 0;
    for (size_t i = 0; i < s.image_paths.size(); ++i) {
        orvane::Image img = orvane::load_frame(s, i, false);
        EXPECT_EQ(img.width, 1600);
        EXPECT_EQ(img.height, 1200);
        EXPECT_DOUBLE_EQ(img.exposure, 60.0);
        if (i > 0) {
            // Julian dates are in days; times 1440 gives minutes, and the frames must be 4 minutes
            // apart.
            EXPECT_NEAR((img.jd - prev) * 1440.0, 4.0, 1e-4);  // minutes apart
        }
        prev = img.jd;
        orvane::HeaderInfo h = orvane::header_text(s.image_paths[i]);
        // Every example image must be marked SIMULATED in its header text.
        EXPECT_NE(h.text.find("SIMULATED"), std::string::npos);
    }
    orvane::RefCatalog rc = orvane::read_catalog(dir + orvane::setting_text(s.settings, "example_catalog"),
                                                 2026.2, 19.5, 0.0);
    EXPECT_GT(rc.size(), 100u);
    // The engine reads example_ra / example_dec as the scenario's field centre (the query's -c=).
    Session* es = engine_create();
    // The engine builds its catalogue query from the .cfg's example_ra and example_dec; the
    // session is destroyed right after the plan is read.
    const std::string url = engine_catalog_plan(es, 7, orvane::setting_text(s.settings, "example_ra").c_str(),
                                                orvane::setting_text(s.settings, "example_dec").c_str());
    engine_destroy(es);
    double qra = 0, qdec = 0;
    const size_t at = url.find("-c=");
    ASSERT_NE(at, std::string::npos) << url;
    // %% matches a literal '%' and "20" follows it, so the URL-encoded space between RA and Dec is
    // skipped; both numbers must be read.
    ASSERT_EQ(std::sscanf(url.c_str() + at, "-c=%lf%%20%lf", &qra, &qdec), 2) << url;
    EXPECT_NEAR(qra, sc.ra, 1e-5);
    EXPECT_NEAR(qdec, sc.dec, 1e-5);
    // About 0.63"/px; a ~17th magnitude asteroid well above the noise and a fainter mover
    // near the single-frame limit.
    EXPECT_NEAR(sc.scale_x(), 0.633, 0.005);
    ASSERT_EQ(sc.movers.size(), 2u);
    EXPECT_NEAR(sc.movers[0].mag, 17.0, 0.3);
    // The bright mover must be well above the noise, while the second must sit between 3 and 8,
    // near the single-frame limit.
    EXPECT_GT(sim::expected_snr(sc, sc.movers[0].mag), 30.0);
    double snr = sim::expected_snr(sc, sc.movers[1].mag);
    EXPECT_GT(snr, 3.0);
    EXPECT_LT(snr, 8.0);
}
