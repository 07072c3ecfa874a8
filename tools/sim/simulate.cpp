// The simulation: star field and catalogue, plates, exposures with noise, movers and truth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "session/constants.h"
#include "sim.h"
#include "sim_internal.h"

namespace orvane::sim {

namespace {

using detail::Rng;

// Scales by 10^decimals, rounds to the nearest integer (halves away from zero, as std::round
// does), then scales back. For example, round_to(1.23456, 3) gives 1234.56, which rounds to 1235
// and returns 1.235.
double round_to(double v, double decimals) {
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// Point spread function with its pixel integration.
struct Psf {
    // Only one profile is used, chosen by moffat. The constructor overwrites all four shape values
    // from the scenario, so these defaults only matter for a default-made object.
    bool moffat = false;
    double fwhm = 3.0;    // pixels
    double sigma = 1.27;  // Gaussian
    double alpha = 1.0, beta = 2.5;  // Moffat

    // Any psf text other than "moffat" selects the Gaussian. sigma = FWHM / 2.3548, so FWHM 3
    // gives 1.274. alpha solves FWHM = 2·alpha·sqrt(2^(1/beta) − 1); with FWHM 3 and beta 2.5 it
    // is 3 / (2·0.5652) ≈ 2.654. beta must exceed 1 for moffat_value's normalisation to be
    // positive.
    explicit Psf(const Scenario& sc) {
        moffat = sc.psf == "moffat";
        fwhm = sc.fwhm_px();
        sigma = fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0)));
        beta = sc.moffat_beta;
        alpha = fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
    }
    // Radius (pixels) beyond which less than about half an ADU of a source of this flux falls.
    double radius(double flux) const {
        // Gaussian case: peak is the central surface density of the whole flux, and r solves
        // peak·exp(−r²/2σ²) = 1e-3. Example: flux 10000 and σ 1.274 give peak ≈ 980 and r ≈ 6.69,
        // inside [3σ, 10σ], so the result is 7.69. The floor of 2.0 inside the log keeps the root
        // real for faint sources.
        double f = std::max(flux, 1.0);
        if (!moffat) {
            double peak = f / (2 * kPi * sigma * sigma);
            double r = sigma * std::sqrt(2.0 * std::log(std::max(peak / 1e-3, 2.0)));
            return std::clamp(r, 3.0 * sigma, 10.0 * sigma) + 1.0;
        }
        // Moffat case: the fraction of light beyond r is (1 + r²/alpha²)^(1−beta), so this r
        // leaves flux·fraction = 0.5 outside. The clamp keeps between 4 and 25 FWHM, plus one
        // pixel of margin.
        double r = alpha * std::sqrt(std::pow(f / 0.5, 1.0 / (beta - 1.0)) - 1.0);
        return std::clamp(r, 4.0 * fwhm, 25.0 * fwhm) + 1.0;
    }
    // Moffat surface density normalised to unit integral over the plane, evaluated at an offset
    // from the source centre.
    double moffat_value(double dx, double dy) const {
        return (beta - 1.0) / (kPi * alpha * alpha) * std::pow(1.0 + (dx * dx + dy * dy) / (alpha * alpha), -beta);
    }
};

// A rectangular patch of model flux (ADU above the background).
struct Patch {
    // x0, y0 give the patch's first pixel in image coordinates. v holds nx·ny values row by row.
    // An empty patch has nx = ny = 0, so place's loops do nothing with it.
    int x0 = 0, y0 = 0, nx = 0, ny = 0;
    std::vector<double> v;
};

// Renders a source made of equal-flux samples (one for a star, many along a trail).
Patch render(const Psf& psf, const std::vector<std::pair<double, double>>& pts, double flux, int width,
             int height) {
    Patch p;
    // Empty sample lists and zero, negative or NaN flux give an empty patch; NaN fails the flux >
    // 0 test.
    if (pts.empty() || !(flux > 0)) return p;
    // Each sample carries an equal share, so the samples of a trail add up to the full flux before
    // clipping at the edges. The radius uses the total flux, not the share.
    double per = flux / static_cast<double>(pts.size());
    double r = psf.radius(flux);
    double minx = pts[0].first, maxx = minx, miny = pts[0].second, maxy = miny;
    for (const auto& q : pts) {
        minx = std::min(minx, q.first);
        maxx = std::max(maxx, q.first);
        miny = std::min(miny, q.second);
        maxy = std::max(maxy, q.second);
    }
    // The bounding box of all samples is grown by r and clipped to the image. A source whose box
    // lies wholly off the image returns empty at the next check.
    int x0 = std::max(0, static_cast<int>(std::floor(minx - r)));
    int x1 = std::min(width - 1, static_cast<int>(std::ceil(maxx + r)));
    int y0 = std::max(0, static_cast<int>(std::floor(miny - r)));
    int y1 = std::min(height - 1, static_cast<int>(std::ceil(maxy + r)));
    if (x1 < x0 || y1 < y0) return p;
    p.x0 = x0;
    p.y0 = y0;
    p.nx = x1 - x0 + 1;
    p.ny = y1 - y0 + 1;
    p.v.assign(static_cast<size_t>(p.nx) * p.ny, 0.0);
    if (!psf.moffat) {
        // The Gaussian is separable, so each pixel's integral is the product of two 1-D integrals.
        // Each 1-D integral is half the difference of erf at the pixel's edges (centre ± 0.5). For
        // a sample on a pixel centre with σ 1.274, that pixel gets about 0.305 per axis.
        std::vector<double> ex(p.nx), ey(p.ny);
        double k = 1.0 / (std::sqrt(2.0) * psf.sigma);
        for (const auto& q : pts) {
            int ix0 = std::max(x0, static_cast<int>(std::floor(q.first - r)));
            int ix1 = std::min(x1, static_cast<int>(std::ceil(q.first + r)));
            int iy0 = std::max(y0, static_cast<int>(std::floor(q.second - r)));
            int iy1 = std::min(y1, static_cast<int>(std::ceil(q.second + r)));
            // Entries of ex and ey outside this sample's range may hold values left by earlier
            // samples, but only this sample's range is read below.
            if (ix1 < ix0 || iy1 < iy0) continue;
            for (int i = ix0; i <= ix1; ++i)
                ex[i - x0] = 0.5 * (std::erf((i + 0.5 - q.first) * k) - std::erf((i - 0.5 - q.first) * k));
            for (int j = iy0; j <= iy1; ++j)
                ey[j - y0] = 0.5 * (std::erf((j + 0.5 - q.second) * k) - std::erf((j - 0.5 - q.second) * k));
            for (int j = iy0; j <= iy1; ++j) {
                double fy = per * ey[j - y0];
                double* row = &p.v[static_cast<size_t>(j - y0) * p.nx];
                for (int i = ix0; i <= ix1; ++i) row[i - x0] += fy * ex[i - x0];
            }
        }
        return p;
    }
    // Moffat: sub-sampled integration over each pixel, finer near the core.
    for (const auto& q : pts) {
        // Each pixel is averaged over an n×n grid of points at offsets (a+0.5)/n − 0.5. For n = 3
        // these are −1/3, 0 and 1/3. The grid is 7×7 within 1.5 FWHM of the sample, 3×3 within 4
        // FWHM, and a single centre point beyond.
        int ix0 = std::max(x0, static_cast<int>(std::floor(q.first - r)));
        int ix1 = std::min(x1, static_cast<int>(std::ceil(q.first + r)));
        int iy0 = std::max(y0, static_cast<int>(std::floor(q.second - r)));
        int iy1 = std::min(y1, static_cast<int>(std::ceil(q.second + r)));
        for (int j = iy0; j <= iy1; ++j) {
            double* row = &p.v[static_cast<size_t>(j - y0) * p.nx];
            for (int i = ix0; i <= ix1; ++i) {
                double dx = i - q.first, dy = j - q.second;
                double d = std::sqrt(dx * dx + dy * dy);
                int n = d < 1.5 * psf.fwhm ? 7 : (d < 4.0 * psf.fwhm ? 3 : 1);
                double sum = 0.0;
                for (int b = 0; b < n; ++b) {
                    double sy = dy + (b + 0.5) / n - 0.5;
                    for (int a = 0; a < n; ++a) sum += psf.moffat_value(dx + (a + 0.5) / n - 0.5, sy);
                }
                row[i - x0] += per * sum / (n * n);
            }
        }
    }
    return p;
}

struct Timing {
    // cards carries the time keywords for the header. It stays empty when the scenario writes no
    // time.
    long long start_ms = 0;   // true start of the exposure, ms since JDN 0
    double jd_mid = 0.0;      // as the engine derives it from the header
    double jd_start = 0.0;
    std::vector<std::string> cards;
};

std::string mjd_text(double jd) {
    // Eight decimals of a day is about 0.86 ms. The MJD-OBS path reads this text back, so the
    // truth carries the same rounding a header reader would get.
    char b[40];
    std::snprintf(b, sizeof b, "%.8f", jd - 2400000.5);
    return b;
}

Timing frame_timing(const Scenario& sc, long long t0, int i) {
    Timing t;
    // Each start is rounded from t0 separately, so rounding does not build up over frames. Any
    // header_time other than "middle" or "end" leaves the mark at the start.
    t.start_ms = t0 + std::llround(i * sc.interval_s * 1000.0);
    double exp = sc.exposure_s;
    long long mark = t.start_ms;  // the instant the header time marks
    if (sc.header_time == "middle") mark = t.start_ms + std::llround(exp * 500.0);
    if (sc.header_time == "end") mark = t.start_ms + std::llround(exp * 1000.0);
    // Mid-exposure as the engine computes it from what is written (time_reference in the .cfg).
    double half = exp / 2.0;
    // jd_mid is rebuilt from the printed MJD. Half the exposure is added when the header marks the
    // start and subtracted when it marks the end.
    if (sc.time_keywords == "mjd-obs") {
        std::string m = mjd_text(detail::ms_to_jd(mark, 0.0));
        double start_half = sc.header_time == "start" ? half : 0.0;
        t.jd_mid = std::strtod(m.c_str(), nullptr) + 2400000.5 + start_half / 86400.0;
        if (sc.header_time == "end") t.jd_mid -= half / 86400.0;
        t.cards.push_back(detail::card_number("MJD-OBS", std::strtod(m.c_str(), nullptr), 14,
                                             "modified Julian Date (UTC) of the " + sc.header_time));
    } else {
        // For "start", ms_to_jd adds the half exposure in seconds. For "middle" the mark already
        // is mid-exposure.
        if (sc.header_time == "end") {
            t.jd_mid = detail::ms_to_jd(mark, 0.0) - half / 86400.0;
        } else {
            t.jd_mid = detail::ms_to_jd(mark, sc.header_time == "start" ? half : 0.0);
        }
        // "date-obs" writes one ISO card and "date-time-obs" splits the date and clock into two
        // cards. Any other keyword choice writes no card and uses the true start plus half the
        // exposure.
        if (sc.time_keywords == "date-obs") {
            t.cards.push_back(detail::card_text("DATE-OBS", detail::iso_date(mark),
                                                "UTC " + sc.header_time + " of the exposure"));
        } else if (sc.time_keywords == "date-time-obs") {
            t.cards.push_back(detail::card_text("DATE-OBS", detail::iso_day(mark), "UTC date"));
            t.cards.push_back(detail::card_text("TIME-OBS", detail::iso_clock(mark),
                                                "UTC " + sc.header_time + " of the exposure"));
        } else {
            // No time in the header: the truth keeps the real instant.
            t.jd_mid = detail::ms_to_jd(t.start_ms, half);
        }
    }
    // jd_start is derived back from jd_mid, so it carries the same header rounding.
    t.jd_start = t.jd_mid - half / 86400.0;
    return t;
}

PlateModel base_plate(const Scenario& sc) {
    PlateModel p;
    p.ra0 = sc.ra;
    p.dec0 = sc.dec;
    p.scale_x = sc.scale_x();
    p.scale_y = sc.scale_y();
    p.rotation_deg = sc.rotation_deg;
    p.mirror = sc.mirror;
    // Pixel centres sit at integer coordinates, so a 4096-pixel-wide frame is centred at 2047.5.
    // norm_radius is half the diagonal in pixels, about 2896.3 for 4096×4096.
    p.cx = 0.5 * (sc.width - 1);
    p.cy = 0.5 * (sc.height - 1);
    p.norm_radius = 0.5 * std::hypot(static_cast<double>(sc.width), static_cast<double>(sc.height));
    p.k3 = sc.distortion_k3;
    p.dist_x = sc.distortion_x;
    p.dist_y = sc.distortion_y;
    return p;
}

// Julian-year epoch counted from J2000.0 (JD 2451545.0). For example, JD 2457389.0 gives 5844 /
// 365.25 + 2000 = 2016.0.
double epoch_of(double jd) { return (jd - 2451545.0) / 365.25 + 2000.0; }

void make_stars(const Scenario& sc, DataSet& ds) {
    Rng srng(Rng::mix(sc.seed, 1));
    // Box in standard coordinates about the nominal centre that covers every frame and the margin.
    double half_diag = 0.5 * std::hypot(sc.width * sc.scale_x(), sc.height * sc.scale_y());
    double dist = std::fabs(sc.distortion_k3);
    for (int i = 0; i < 7; ++i) dist += std::fabs(sc.distortion_x[i]) + std::fabs(sc.distortion_y[i]);
    double wander = 4.0 * sc.pointing_jitter_arcsec +
                    std::hypot(sc.pointing_drift_xi, sc.pointing_drift_eta) * std::max(0, sc.frames - 1);
    double half = half_diag + dist * std::max(sc.scale_x(), sc.scale_y()) + wander + 60.0 * sc.catalog_margin_arcmin;
    double area = std::pow(2.0 * half / 60.0, 2);  // arcmin²
    // Stars per arcmin² times area. More than five million throws instead of allocating.
    long long n = std::llround(sc.star_density * area);
    if (n > 5000000) throw std::runtime_error("too many stars; lower star_density");
    double k = sc.mag_slope;
    // With k > 0, 10^(k·m) is drawn uniformly between lo and hi and inverted, so counts grow as
    // 10^(k·m). Example: k 0.3 over magnitudes 10–20 gives lo 10³ and hi 10⁶; u = 0.5 yields
    // log10(500500)/0.3 ≈ 19.0. With k ≤ 0, magnitudes are drawn uniformly.
    double lo = std::pow(10.0, k * sc.star_bright_mag), hi = std::pow(10.0, k * sc.star_faint_mag);
    // Extra bright stars on the image itself (their own random stream, so that adding them
    // leaves the rest of the field unchanged).
    Rng brng(Rng::mix(sc.seed, 3));
    const PlateModel nominal = base_plate(sc);
    // The n field stars come first, then the bright stars at indices n to total − 1.
    const long long total = n + sc.bright_stars;
    ds.stars.resize(static_cast<size_t>(total));
    int row = 0;
    for (long long i = 0; i < total; ++i) {
        CatalogStar& s = ds.stars[static_cast<size_t>(i)];
        s.index = static_cast<int>(i);
        double m;
        if (i < n) {
            double xi = srng.uniform(-half, half), eta = srng.uniform(-half, half);
            standard_to_sky(sc.ra, sc.dec, xi, eta, s.true_ra2016, s.true_dec2016);
            m = k > 0 ? std::log10(lo + srng.uniform() * (hi - lo)) / k
                      : srng.uniform(sc.star_bright_mag, sc.star_faint_mag);
        } else {
            // Bright stars land in the inner 90% of the nominal frame, 0 to 2.5 magnitudes below
            // star_bright_mag.
            double x = brng.uniform(0.05, 0.95) * (sc.width - 1), y = brng.uniform(0.05, 0.95) * (sc.height - 1);
            nominal.pixel_to_sky(x, y, s.true_ra2016, s.true_dec2016);
            m = sc.star_bright_mag + brng.uniform(0.0, 2.5);
        }
        // Every later draw for a star comes from the stream that placed it, so bright stars never
        // take values from srng.
        Rng& rng = i < n ? srng : brng;
        // c acts as BP − RP, clamped to [0.1, 3.4] and redder for fainter stars. At m 15 with a
        // zero normal draw, c = 1.0, G = 15.55 and BP = 16.0.
        double c = std::clamp(1.0 + 0.35 * rng.normal() + 0.03 * (m - 15.0), 0.1, 3.4);
        s.rpmag = round_to(m, 6);
        s.gmag = round_to(m + 0.6 * c - 0.05 * c * c, 6);
        s.bpmag = round_to(s.rpmag + c, 6);
        // Gaia-like stated errors, growing with G; mas at epoch 2016.0, mas/yr.
        double sig = std::hypot(0.012, 0.5 * std::pow(10.0, 0.3 * (s.gmag - 20.0)));
        double es = sc.catalog_error_scale;
        // Only stars fainter than RP 19 can lack proper motion. Those get three times the
        // positional error, while their motion errors (1.1 × positional) are divided back by the
        // inflation.
        s.has_pm = !(s.rpmag > 19.0 && rng.uniform() < sc.no_pm_fraction);
        double inflate = s.has_pm ? 1.0 : 3.0;
        s.e_ra = round_to(es * inflate * sig * 0.9 * std::exp(0.15 * rng.normal()), 4);
        s.e_dec = round_to(es * inflate * sig * 1.05 * std::exp(0.15 * rng.normal()), 4);
        s.e_pmra = round_to(1.1 * s.e_ra / inflate, 3);
        s.e_pmdec = round_to(1.1 * s.e_dec / inflate, 3);
        // True motion.
        if (rng.uniform() < sc.high_pm_fraction) {
            double mu = rng.uniform(50.0, 300.0), th = rng.uniform(0.0, 2 * kPi);
            s.true_pmra = mu * std::sin(th);
            s.true_pmdec = mu * std::cos(th);
        } else {
            s.true_pmra = -2.5 + sc.pm_sigma_mas * rng.normal();
            s.true_pmdec = -3.5 + sc.pm_sigma_mas * rng.normal();
        }
        double plx = std::fabs(0.6 + 0.5 * rng.normal()) + 0.02;
        // RUWE, and the extra photocentre offset of poorly behaved (binary) stars.
        double extra = 0.0;
        // Flagged stars draw RUWE log-uniformly in 1.5–8 and a photocentre scatter of 15·(RUWE −
        // 1) mas, e.g. 30 mas at RUWE 3. Others stay near 1 within [0.8, 1.38].
        if (rng.uniform() < sc.ruwe_fraction) {
            s.ruwe = std::exp(rng.uniform(std::log(1.5), std::log(8.0)));
            extra = 15.0 * (s.ruwe - 1.0);
        } else {
            s.ruwe = std::clamp(1.0 + 0.05 * rng.normal(), 0.8, 1.38);
        }
        s.ruwe = round_to(s.ruwe, 3);
        // Catalogue = truth + errors of the stated size (+ the binary offset).
        double cosd = std::cos(s.true_dec2016 * kDegToRad);
        // dra is an on-sky offset in mas, so dividing by cos dec turns it into a change of RA.
        double dra = s.e_ra * rng.normal() + extra * rng.normal();   // mas, includes cos dec
        double dde = s.e_dec * rng.normal() + extra * rng.normal();
        s.cat_dec2016 = s.true_dec2016 + dde / 3600000.0;
        s.cat_ra2016 = s.true_ra2016 + dra / 3600000.0 / cosd;
        if (s.has_pm) {
            s.pmra = round_to(s.true_pmra + s.e_pmra * rng.normal(), 3);
            s.pmdec = round_to(s.true_pmdec + s.e_pmdec * rng.normal(), 3);
            s.plx = round_to(plx + sig * rng.normal(), 4);
            // Carried back to epoch 2000.0 as VizieR's RAJ2000/DEJ2000 are.
            s.dec2000 = s.cat_dec2016 - s.pmdec * 16.0 / 3600000.0;
            s.ra2000 = s.cat_ra2016 - s.pmra * 16.0 / 3600000.0 / std::cos(s.cat_dec2016 * kDegToRad);
        } else {
            s.pmra = s.pmdec = s.plx = s.e_pmra = s.e_pmdec = std::nan("");
            s.dec2000 = s.cat_dec2016;
            s.ra2000 = s.cat_ra2016;
        }
        // The double fmod wraps into [0, 360): −0.5 becomes 359.5.
        s.ra2000 = std::fmod(std::fmod(s.ra2000, 360.0) + 360.0, 360.0);
        s.ra2000 = round_to(s.ra2000, 11);
        s.dec2000 = round_to(s.dec2000, 11);
        // Only stars no fainter than catalog_faint_mag get consecutive row numbers; the rest get
        // −1. catalog_rows ends as their count.
        s.in_catalog = s.rpmag <= sc.catalog_faint_mag;
        s.row = s.in_catalog ? row++ : -1;
    }
    ds.catalog_rows = row;
}

// Adds the rendered patch into the frame's shared model buffer and reports the peak. Saturation
// compares model plus sky against the saturation level less bias, because the model holds flux
// above bias. x and y are stored as given; for a trail they are the mid-exposure point, not a
// sample.
SourceTruth place(const Psf& psf, const Scenario& sc, const SimFrame& f,
                  const std::vector<std::pair<double, double>>& pts, double x, double y, double flux,
                  std::vector<double>& model) {
    SourceTruth t;
    t.x = x;
    t.y = y;
    t.flux = flux;
    Patch p = render(psf, pts, flux, f.width, f.height);
    double limit = sc.saturation_adu - sc.bias_adu;
    for (int j = 0; j < p.ny; ++j)
        for (int i = 0; i < p.nx; ++i) {
            double v = p.v[static_cast<size_t>(j) * p.nx + i];
            if (v <= 0) continue;
            int gx = p.x0 + i, gy = p.y0 + j;
            model[static_cast<size_t>(gy) * f.width + gx] += v;
            t.peak = std::max(t.peak, v);
            if (v + f.sky_level(gx, gy) >= limit) t.saturated = true;
        }
    return t;
}

}  // namespace

// n_eff is the noise-equivalent area in pixels. For a Gaussian it is 4πσ², about 20.4 px for σ
// 1.274. A 6 px trail with FWHM 3 triples it.
double expected_snr(const Scenario& sc, double mag, double trail_px) {
    Psf psf(sc);
    double n_eff;
    if (psf.moffat) {
        // 1 / sum(p²) of a Moffat profile: pi·alpha²·(2·beta − 1) / (beta − 1)².
        n_eff = kPi * psf.alpha * psf.alpha * (2 * psf.beta - 1) / ((psf.beta - 1) * (psf.beta - 1));
    } else {
        n_eff = 4 * kPi * psf.sigma * psf.sigma;
    }
    // A trail spreads the light over about (length + FWHM) / FWHM times the area.
    n_eff *= (std::max(0.0, trail_px) + psf.fwhm) / psf.fwhm;
    // s is signal electrons and b the per-pixel variance in electrons from sky plus read noise.
    // The result is s / sqrt(s + n_eff·b).
    double s = std::pow(10.0, -0.4 * (mag - sc.zero_point)) * sc.exposure_s * sc.gain;
    double b = std::max(0.0, sc.sky_adu) * sc.gain + sc.read_noise_e * sc.read_noise_e;
    return s / std::sqrt(s + n_eff * b);
}

DataSet simulate(const Scenario& sc) {
    DataSet ds;
    ds.scenario = sc;
    // parse_iso_ms throws on a malformed date before any work is done. Stars are made before
    // movers and frames, which read them.
    long long t0 = detail::parse_iso_ms(sc.date);
    Psf psf(sc);
    make_stars(sc, ds);

    // Movers: reference position at mid-exposure of the first frame on the nominal plate.
    PlateModel nominal = base_plate(sc);
    Timing first = frame_timing(sc, t0, 0);
    double jd_ref = first.jd_mid;
    for (const MoverSpec& m : sc.movers) {
        MoverSpec r = m;
        // Movers given as frame fractions are placed on the nominal plate, then marked as
        // sky-based, so the stored spec carries RA and Dec.
        if (!r.use_sky) nominal.pixel_to_sky(r.fx * (sc.width - 1), r.fy * (sc.height - 1), r.ra, r.dec);
        r.use_sky = true;
        if (r.orbit_distance > 0) r.orbit = fit_orbit(r, jd_ref);
        ds.movers.push_back(r);
    }
    auto mover_sky = [&](const MoverSpec& m, double jd, double& ra, double& dec) {
        // Orbit movers come from orbit_sky. The others move rate × minutes from jd_ref along
        // position angle pa, with xi = d·sin pa and eta = d·cos pa.
        if (m.orbit_distance > 0) return orbit_sky(m.orbit, jd, ra, dec);
        double dt_min = (jd - jd_ref) * 1440.0;
        double d = m.rate * dt_min;
        standard_to_sky(m.ra, m.dec, d * std::sin(m.pa * kDegToRad), d * std::cos(m.pa * kDegToRad), ra, dec);
    };

    // Hot pixels: the same sensor defects in every frame.
    {
        // Separate stream, so defect positions stay fixed whatever other draws occur. Values run
        // log-uniform from 500 to 30000 ADU, and two defects may share a pixel and add up.
        Rng rng(Rng::mix(sc.seed, 2));
        for (int i = 0; i < sc.hot_pixels; ++i) {
            HotPixel h;
            h.x = static_cast<int>(rng.uniform() * sc.width);
            h.y = static_cast<int>(rng.uniform() * sc.height);
            h.adu = std::exp(rng.uniform(std::log(500.0), std::log(30000.0)));
            ds.hot_pixels.push_back(h);
        }
    }

    const double ext = 30.0;  // render stars this far outside the image so their wings enter
    for (int fi = 0; fi < sc.frames; ++fi) {
        SimFrame f;
        char name[64];
        // Frames are numbered from 1 with two digits, e.g. prefix + "01." + extension; frames past
        // 99 get three digits.
        std::snprintf(name, sizeof name, "%02d.", fi + 1);
        f.file_name = sc.file_prefix + name + sc.file_extension;
        f.width = sc.width;
        f.height = sc.height;
        f.exposure_s = sc.exposure_s;
        f.sky_adu = sc.sky_adu;
        f.sky_gradient_x = sc.sky_gradient_x;
        f.sky_gradient_y = sc.sky_gradient_y;
        Timing tm = frame_timing(sc, t0, fi);
        f.jd_mid = tm.jd_mid;
        f.jd_start = tm.jd_start;
        f.epoch = epoch_of(f.jd_mid);

        // One stream per frame drives pointing, cosmic rays and noise, so frames do not depend on
        // each other's draws. Pointing is Gaussian jitter plus a drift linear in the frame index.
        Rng frng(Rng::mix(sc.seed, 1000 + static_cast<uint64_t>(fi)));
        f.plate = nominal;
        double oxi = sc.pointing_jitter_arcsec * frng.normal() + sc.pointing_drift_xi * fi;
        double oeta = sc.pointing_jitter_arcsec * frng.normal() + sc.pointing_drift_eta * fi;
        standard_to_sky(sc.ra, sc.dec, oxi, oeta, f.plate.ra0, f.plate.dec0);

        std::vector<double> model(static_cast<size_t>(f.width) * f.height, 0.0);
        for (const CatalogStar& s : ds.stars) {
            double ra, dec, x, y;
            s.true_position(f.epoch, ra, dec);
            // Stars that fail to project, or lie beyond ext pixels from the image, are skipped.
            // Those just outside are still rendered so their wings reach the image, but only
            // centres within [−0.5, size − 0.5) enter the truth list.
            if (!f.plate.sky_to_pixel(ra, dec, x, y)) continue;
            if (x < -ext || y < -ext || x > f.width - 1 + ext || y > f.height - 1 + ext) continue;
            double minst = s.rpmag + sc.color_term * (s.bpmag - s.rpmag);
            // Flux in ADU is 10^(−0.4·(m − ZP)) times the exposure, so a star at the zero point
            // gives exposure_s ADU. The magnitude includes the colour term.
            double flux = std::pow(10.0, -0.4 * (minst - sc.zero_point)) * sc.exposure_s;
            SourceTruth t = place(psf, sc, f, {{x, y}}, x, y, flux, model);
            if (x < -0.5 || y < -0.5 || x >= f.width - 0.5 || y >= f.height - 0.5) continue;
            t.index = s.index;
            t.ra = ra;
            t.dec = dec;
            t.mag = s.rpmag;
            if (s.in_catalog) s.catalog_position(f.epoch, t.cat_ra, t.cat_dec);
            f.stars.push_back(t);
        }
        for (size_t mi = 0; mi < ds.movers.size(); ++mi) {
            const MoverSpec& m = ds.movers[mi];
            double ra, dec, x, y, xs, ys, xe, ye;
            mover_sky(m, f.jd_mid, ra, dec);
            f.plate.sky_to_pixel(ra, dec, x, y);
            double rs, ds_, re, de;
            mover_sky(m, f.jd_start, rs, ds_);
            mover_sky(m, f.jd_start + sc.exposure_s / 86400.0, re, de);
            f.plate.sky_to_pixel(rs, ds_, xs, ys);
            f.plate.sky_to_pixel(re, de, xe, ye);
            // The trail runs from exposure start to end, with four samples per pixel of length
            // clamped to 1–8000. The samples sit at the centres of equal time slices; a 10.2 px
            // trail gives 41. Unlike stars, movers enter the truth wherever they fall.
            double len = std::hypot(xe - xs, ye - ys);
            int k = std::clamp(static_cast<int>(std::ceil(len * 4.0)), 1, 8000);
            std::vector<std::pair<double, double>> pts;
            for (int j = 0; j < k; ++j) {
                double jd = f.jd_start + (j + 0.5) / k * sc.exposure_s / 86400.0;
                double r2, d2, px, py;
                mover_sky(m, jd, r2, d2);
                f.plate.sky_to_pixel(r2, d2, px, py);
                pts.emplace_back(px, py);
            }
            // A single sample is set to the already projected mid-exposure position.
            if (k == 1) pts[0] = {x, y};
            double flux = std::pow(10.0, -0.4 * (m.mag - sc.zero_point)) * sc.exposure_s;
            SourceTruth t = place(psf, sc, f, pts, x, y, flux, model);
            t.index = static_cast<int>(mi);
            t.ra = ra;
            t.dec = dec;
            t.mag = m.mag;
            t.x_start = xs;
            t.y_start = ys;
            t.x_end = xe;
            t.y_end = ye;
            t.trail_px = len;
            f.movers.push_back(t);
        }

        // Cosmic rays: short straight tracks of deposited charge.
        // Charge of cosmic rays and hot pixels, ADU (allocated only when there is some).
        std::vector<float> extra;
        // extra exists whenever cosmic rays or hot pixels do, which covers both loops that write
        // into it.
        if (sc.cosmic_rays > 0 || !ds.hot_pixels.empty()) extra.assign(model.size(), 0.0f);
        for (int c = 0; c < sc.cosmic_rays; ++c) {
            CosmicRay cr;
            cr.x0 = frng.uniform(0.0, f.width - 1.0);
            cr.y0 = frng.uniform(0.0, f.height - 1.0);
            // Half the hits strike one pixel. The rest make a 1–12 px track at a random angle,
            // clipped to the image.
            double len = frng.uniform() < 0.5 ? 0.0 : frng.uniform(1.0, 12.0);
            double th = frng.uniform(0.0, 2 * kPi);
            cr.x1 = std::clamp(cr.x0 + len * std::cos(th), 0.0, f.width - 1.0);
            cr.y1 = std::clamp(cr.y0 + len * std::sin(th), 0.0, f.height - 1.0);
            double per_px = std::exp(frng.uniform(std::log(800.0), std::log(20000.0)));  // e- per pixel crossed
            // Charge per pixel crossed is log-uniform from 800 to 20000 e-, scaled by 1 + length.
            // It is split equally over four steps per pixel of length and converted to ADU by
            // gain. Several steps can round to the same pixel.
            cr.electrons = per_px * (1.0 + std::hypot(cr.x1 - cr.x0, cr.y1 - cr.y0));
            int steps = std::max(1, static_cast<int>(std::ceil(std::hypot(cr.x1 - cr.x0, cr.y1 - cr.y0) * 4)));
            for (int j = 0; j < steps; ++j) {
                double a = steps == 1 ? 0.0 : static_cast<double>(j) / (steps - 1);
                int px = static_cast<int>(std::lround(cr.x0 + a * (cr.x1 - cr.x0)));
                int py = static_cast<int>(std::lround(cr.y0 + a * (cr.y1 - cr.y0)));
                extra[static_cast<size_t>(py) * f.width + px] += static_cast<float>(cr.electrons / steps / sc.gain);
            }
            f.cosmic_rays.push_back(cr);
        }

        // Sky, noise, defects, quantisation and saturation.
        f.pixels.resize(model.size());
        if (sc.keep_model) f.model.resize(model.size());
        // The clamp stays within 16 bits.
        double top = std::min(sc.saturation_adu, 65535.0);
        for (const HotPixel& h : ds.hot_pixels) extra[static_cast<size_t>(h.y) * f.width + h.x] += static_cast<float>(h.adu);
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                size_t idx = static_cast<size_t>(y) * f.width + x;
                // The mean is kept non-negative so it is a valid Poisson rate. keep_model stores
                // the noiseless bias-plus-mean image.
                double mean = std::max(0.0, f.sky_level(x, y) + model[idx]);
                if (sc.keep_model) f.model[idx] = static_cast<float>(sc.bias_adu + mean);
                double adu = sc.bias_adu + (extra.empty() ? 0.0 : extra[idx]);
                // Photon noise is drawn in electrons and read noise added before converting back
                // to ADU. Cosmic-ray and hot-pixel charge is added without noise.
                if (sc.noise)
                    adu += (frng.poisson(mean * sc.gain) + sc.read_noise_e * frng.normal()) / sc.gain;
                else
                    adu += mean;
                // Rounds halves up, then clamps to [0, top] before the 16-bit cast.
                adu = std::floor(adu + 0.5);
                f.pixels[idx] = static_cast<uint16_t>(std::clamp(adu, 0.0, top));
            }
        }

        // Descriptive header cards (the writer puts the structural ones in front).
        using namespace detail;
        f.header.push_back(card_text("OBJECT", sc.title, "SIMULATED DATA"));
        f.header.push_back(card_logical("SIMULATD", true, "simulated image, not a real observation"));
        f.header.push_back(card_text("ORIGIN", "orvane-sim", "Orvane sky simulator"));
        f.header.push_back(card_text("TELESCOP", "SIMULATED " + sc.telescope, ""));
        f.header.push_back(card_text("INSTRUME", "SIMULATED CMOS camera", ""));
        f.header.push_back(card_text("IMAGETYP", "Light Frame", ""));
        // The time cards from frame_timing follow the descriptive cards. A scenario without time
        // keywords adds none here.
        for (const std::string& c : tm.cards) f.header.push_back(c);
        f.header.push_back(card_number("EXPTIME", sc.exposure_s, 10, "exposure time (s)"));
        if (sc.header_gain) f.header.push_back(card_number("GAIN", sc.gain, 6, "e-/ADU"));
        f.header.push_back(card_number("RDNOISE", sc.read_noise_e, 6, "read noise (e-)"));
        if (sc.header_optics) {
            f.header.push_back(card_number("FOCALLEN", sc.focal_length_mm, 8, "focal length (mm)"));
            f.header.push_back(card_number("APTDIA", sc.aperture_m * 1000.0, 8, "aperture (mm)"));
            f.header.push_back(card_number("XPIXSZ", sc.pixel_um, 8, "pixel width (um)"));
            // The height falls back to the pixel width when pixel_height_um is not positive.
            // APTDIA above converts metres to millimetres.
            f.header.push_back(card_number("YPIXSZ", sc.pixel_height_um > 0 ? sc.pixel_height_um : sc.pixel_um,
                                           8, "pixel height (um)"));
        }
        // "objct" writes sexagesimal pointing and "crval" a TAN projection centre. Any other hint
        // writes neither.
        if (sc.pointing_hint == "objct") {
            f.header.push_back(card_text("OBJCTRA", sexagesimal(sc.ra, true), "nominal pointing (J2000)"));
            f.header.push_back(card_text("OBJCTDEC", sexagesimal(sc.dec, false), "nominal pointing (J2000)"));
        } else if (sc.pointing_hint == "crval") {
            f.header.push_back(card_text("CTYPE1", "RA---TAN", "gnomonic projection"));
            f.header.push_back(card_text("CTYPE2", "DEC--TAN", "gnomonic projection"));
            f.header.push_back(card_number("CRVAL1", sc.ra, 10, "approximate field centre RA (deg)"));
            f.header.push_back(card_number("CRVAL2", sc.dec, 10, "approximate field centre Dec (deg)"));
        }
        f.header.push_back(card_free("COMMENT", "SIMULATED DATA made by orvane-sim: not a real observation."));
        f.header.push_back(card_free("HISTORY", "orvane-sim scenario " + sc.name + ", seed " + std::to_string(sc.seed)));
        ds.frames.push_back(std::move(f));
    }
    return ds;
}

}  // namespace orvane::sim
