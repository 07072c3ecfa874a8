// Accuracy figures of the frame detection against simulated truth (printed as tables; the
// timings of this program mean nothing). Per bin of true aperture SNR: completeness of
// isolated unsaturated stars, centroid error over the Cramer-Rao bound of the pixel-integrated
// Gaussian, measured flux over the expected aperture flux and over the total flux, and the
// RMS of the flux error in units of the predicted error (flux / snr). Per scenario: spurious
// detections per megapixel (no star within 3 px; image defects counted apart).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "session/constants.h"
#include "sim.h"

namespace {

// Ten edges make nine half-open bins [kBins[q], kBins[q+1]). The last edge leaves the top bin
// open, and an SNR below 3 falls in no bin.
const double kBins[] = {3, 5, 7, 10, 15, 20, 30, 50, 100, 1e300};
constexpr int kNBins = 9;

struct Bin {
    int total = 0, found = 0;
    // Two entries per matched star, one for each axis.
    std::vector<double> err2;   // squared position error / CRLB^2 (per axis)
    std::vector<double> ratio;  // measured / expected aperture flux
    std::vector<double> ratio_total;
    // Squared flux error in units of the predicted error, flux / snr.
    std::vector<double> pull2;
};

// Empty bins give NAN, which the table prints as nan.
double median(std::vector<double> v) { return v.empty() ? NAN : orvane::median_of(v); }

// The share of a 1-D Gaussian's flux between a and b when k = 1/(sigma sqrt 2). For example, with
// sigma 1, a = -0.5 and b = 0.5, it is about 0.383.
double pix_integral(double a, double b, double k) {
    return 0.5 * (std::erf(b * k) - std::erf(a * k));
}

void study(benchmark::State& state, orvane::sim::Scenario sc) {
    for (auto _ : state) {
        const orvane::sim::DataSet ds = orvane::sim::simulate(sc);
        const orvane::DetectionParams p;
        const double g = sc.gain;
        const bool gaussian = sc.psf == "gaussian";
        const double sigma = sc.fwhm_px() / orvane::kFwhmPerSigma;
        const double k = 1.0 / (sigma * std::sqrt(2.0));
        // Per-pixel noise variance in ADU squared: sky Poisson noise plus read noise converted
        // from electrons.
        const double vpix = (sc.sky_adu) / g + std::pow(sc.read_noise_e / g, 2);
        const double R = p.aperture_radius;
        std::vector<Bin> bins(kNBins);
        long spurious = 0, defects = 0, detections = 0;
        double mpx = 0.0;
        for (const orvane::sim::SimFrame& f : ds.frames) {
            orvane::Image img;
            img.width = f.width;
            img.height = f.height;
            img.pixels = f.pixels;
            const std::vector<orvane::Detection> dets = orvane::detect_frame(img, p);
            detections += static_cast<long>(dets.size());
            // Area in megapixels, the divisor of the spurious rate.
            mpx += f.width * double(f.height) / 1e6;
            for (const orvane::Detection& d : dets) {
                if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.flux))
                    std::printf("NON-FINITE DETECTION\n");
                // A detection is real when it lies within 3 px of a star, or within 3 px plus the
                // trail length of a mover.
                bool real = false;
                for (const auto& s : f.stars)
                    if (std::hypot(s.x - d.x, s.y - d.y) < 3.0) real = true;
                for (const auto& s : f.movers)
                    if (std::hypot(s.x - d.x, s.y - d.y) < 3.0 + s.trail_px) real = true;
                if (real) continue;
                bool defect = false;
                for (const auto& h : ds.hot_pixels)
                    if (std::hypot(h.x - d.x, h.y - d.y) < 3.0) defect = true;
                // Distance to the cosmic-ray segment: project onto it, clamp t to [0, 1] so points
                // beyond either end measure to that end, and treat a zero-length segment as its
                // start point.
                for (const auto& c : f.cosmic_rays) {
                    const double vx = c.x1 - c.x0, vy = c.y1 - c.y0;
                    const double L2 = vx * vx + vy * vy;
                    double t = L2 > 0 ? ((d.x - c.x0) * vx + (d.y - c.y0) * vy) / L2 : 0.0;
                    t = std::clamp(t, 0.0, 1.0);
                    if (std::hypot(c.x0 + t * vx - d.x, c.y0 + t * vy - d.y) < 3.0) defect = true;
                }
                if (defect) {
                    ++defects;
                    continue;
                }
                ++spurious;
                // Setting this environment variable prints a diagnosis line for each spurious
                // detection.
                if (std::getenv("DETECT_ACCURACY_VERBOSE")) {
                    // Nearest star and the brightest star within 30 px, for diagnosis.
                    double nd = 1e9, nf = 0, bf = 0, bdist = 0;
                    bool bsat = false;
                    for (const auto& s : f.stars) {
                        const double r = std::hypot(s.x - d.x, s.y - d.y);
                        if (r < nd) {
                            nd = r;
                            nf = s.flux;
                        }
                        if (r < 30 && s.flux > bf) {
                            bf = s.flux;
                            bdist = r;
                            bsat = s.saturated;
                        }
                    }
                    std::printf("spurious at (%.1f, %.1f): sig %.1f snr %.1f fwhm %.2f fitted %d; "
                                "nearest star %.1f px (flux %.0f); brightest within 30 px: flux "
                                "%.0f at %.1f px%s\n",
                                d.x, d.y, d.significance, d.snr, d.fwhm, d.fitted ? 1 : 0, nd, nf,
                                bf, bdist, bsat ? " (saturated)" : "");
                }
            }
            for (const auto& s : f.stars) {
                // The margins keep the ±12 px box of the bound computation inside the frame:
                // int(s.x) - 12 ≥ 0 needs s.x ≥ 12, and int(s.x) + 12 ≤ width - 1 needs s.x ≤
                // width - 13.
                if (s.saturated || s.x < 12 || s.y < 12 || s.x > f.width - 13 ||
                    s.y > f.height - 13)
                    continue;
                bool isolated = true;
                // A star is not isolated when a neighbour brighter than 2 % of its flux lies
                // within 4 FWHM.
                for (const auto& o : f.stars)
                    if (&o != &s && o.flux > 0.02 * s.flux &&
                        std::hypot(o.x - s.x, o.y - s.y) < 4.0 * sc.fwhm_px()) {
                        isolated = false;
                        break;
                    }
                if (!isolated) continue;
                // Expected aperture flux (Gaussian: exact pixel integrals; Moffat: the
                // simulator's noise-free model is not split per star, so the fraction of a
                // Moffat profile inside R is used).
                double fa = 0.0;
                if (gaussian) {
                    // Each pixel in the 13 x 13 box gets the star's flux in that pixel, the
                    // product of the x and y pixel integrals. That is weighted by how many of its
                    // 5 x 5 subsamples, at offsets from -0.4 to 0.4, fall inside R. A pixel wholly
                    // inside counts 25/25.
                    for (int j = int(s.y) - 6; j <= int(s.y) + 6; ++j)
                        for (int i = int(s.x) - 6; i <= int(s.x) + 6; ++i) {
                            int in = 0;
                            for (int b = 0; b < 5; ++b)
                                for (int a = 0; a < 5; ++a)
                                    if (std::pow(i - 0.4 + 0.2 * a - s.x, 2) +
                                            std::pow(j - 0.4 + 0.2 * b - s.y, 2) <=
                                        R * R)
                                        ++in;
                            fa += in / 25.0 * s.flux *
                                  pix_integral(i - 0.5 - s.x, i + 0.5 - s.x, k) *
                                  pix_integral(j - 0.5 - s.y, j + 0.5 - s.y, k);
                        }
                } else {
                    const double beta = sc.moffat_beta;
                    // Moffat alpha follows from FWHM = 2 alpha sqrt(2^(1/beta) - 1). The enclosed
                    // share inside R is then 1 - (1 + R²/alpha²)^(1 - beta).
                    const double alpha =
                        sc.fwhm_px() / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
                    fa = s.flux * (1.0 - std::pow(1.0 + R * R / (alpha * alpha), 1.0 - beta));
                }
                // Source shot noise plus sky and read noise over the aperture's area pi R².
                const double snr = fa / std::sqrt(fa / g + orvane::kPi * R * R * vpix);
                int b = -1;
                for (int q = 0; q < kNBins; ++q)
                    if (snr >= kBins[q] && snr < kBins[q + 1]) b = q;
                if (b < 0) continue;
                Bin& bin = bins[static_cast<size_t>(b)];
                ++bin.total;
                const orvane::Detection* d = nullptr;
                // The nearest detection within 1.5 px counts as finding the star; anything farther
                // leaves it missed.
                double bd = 1.5;
                for (const auto& e : dets) {
                    const double r = std::hypot(e.x - s.x, e.y - s.y);
                    if (r < bd) {
                        bd = r;
                        d = &e;
                    }
                }
                if (!d) continue;
                ++bin.found;
                if (gaussian && d->fitted) {
                    // Fisher information on x, summed over the pixels. dex times k/sqrt(pi) is the
                    // derivative of the pixel integral with respect to the centre, and each pixel
                    // is weighted by its variance mu/g + vpix. The profile has the same sigma on
                    // both axes, so the same bound serves y.
                    double info = 0.0;
                    for (int j = int(s.y) - 12; j <= int(s.y) + 12; ++j)
                        for (int i = int(s.x) - 12; i <= int(s.x) + 12; ++i) {
                            const double ex = pix_integral(i - 0.5 - s.x, i + 0.5 - s.x, k);
                            const double ey = pix_integral(j - 0.5 - s.y, j + 0.5 - s.y, k);
                            const double dex = (std::exp(-std::pow((i - 0.5 - s.x) * k, 2)) -
                                                std::exp(-std::pow((i + 0.5 - s.x) * k, 2))) *
                                               k / std::sqrt(orvane::kPi);
                            const double mu = s.flux * ex * ey;
                            info += std::pow(s.flux * dex * ey, 2) / (mu / g + vpix);
                        }
                    const double crlb2 = 1.0 / info;
                    bin.err2.push_back(std::pow(d->x - s.x, 2) / crlb2);
                    bin.err2.push_back(std::pow(d->y - s.y, 2) / crlb2);
                }
                bin.ratio.push_back(d->flux / fa);
                bin.ratio_total.push_back(d->flux / s.flux);
                // Detections with no positive SNR have no predicted error and are left out.
                if (d->snr > 0) bin.pull2.push_back(std::pow((d->flux - fa) * d->snr / d->flux, 2));
            }
        }
        std::printf("\n== %s (%dx%d, %d frame(s), %s PSF, FWHM %.2f px)\n", sc.name.c_str(),
                    sc.width, sc.height, sc.frames, sc.psf.c_str(), sc.fwhm_px());
        std::printf("true SNR     found/total  complete  pos/CRLB (n)   flux/exp  flux/total  "
                    "err/pred\n");
        for (int q = 0; q < kNBins; ++q) {
            const Bin& bin = bins[static_cast<size_t>(q)];
            if (bin.total == 0) continue;
            double e = 0, u = 0;
            for (double v : bin.err2) e += v;
            for (double v : bin.pull2) u += v;
            char range[32];
            std::snprintf(range, sizeof range, "[%g,%g)", kBins[q], kBins[q + 1]);
            // pos/CRLB is the root mean of the err2 entries. Its n halves their count to give
            // stars. err/pred is the RMS pull, near 1 when the predicted errors are right.
            std::printf("%-12s %5d/%-5d   %6.1f%%   %5.2f (%4zu)   %7.3f   %7.3f    %5.2f\n", range,
                        bin.found, bin.total, 100.0 * bin.found / bin.total,
                        bin.err2.empty() ? NAN : std::sqrt(e / bin.err2.size()),
                        bin.err2.size() / 2, median(bin.ratio), median(bin.ratio_total),
                        bin.pull2.empty() ? NAN : std::sqrt(u / bin.pull2.size()));
        }
        std::printf("detections %ld; spurious %ld (%.2f per Mpx); image defects detected %ld\n",
                    detections, spurious, spurious / mpx, defects);
        // Only this figure goes to the benchmark counters; everything else is printed.
        state.counters["spurious_per_Mpx"] = spurious / mpx;
    }
}

// A 2000 x 1500 field is 3 Mpx per frame, 6 Mpx over its two frames, with stars from magnitude 12
// to 21.
orvane::sim::Scenario study_field(uint64_t seed) {
    orvane::sim::Scenario sc;
    sc.name = "gaussian_study_" + std::to_string(seed);
    sc.seed = seed;
    sc.width = 2000;
    sc.height = 1500;
    sc.frames = 2;
    sc.star_density = 5.0;
    sc.star_bright_mag = 12.0;
    sc.star_faint_mag = 21.0;
    return sc;
}

orvane::sim::Scenario shipped(const std::string& name) {
    return orvane::sim::load_scenario(orvane::sim::scenario_path(name));
}

}  // namespace

// One iteration each, since every iteration simulates the data again and prints its tables.
BENCHMARK_CAPTURE(study, gaussian_study, study_field(7))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, ordinary, shipped("ordinary"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, crowded, shipped("crowded"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, noisy_saturated, shipped("noisy_saturated"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(study, example, shipped("example"))->Iterations(1)->Unit(benchmark::kSecond);
