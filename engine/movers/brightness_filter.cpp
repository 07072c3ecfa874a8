/*
 * Keeps only movers whose brightness is steady within the errors. Each usable magnitude becomes a
 * flux relative to magnitude 20, with an error from its SNR. A weighted mean is iterated, and the
 * chi-square about that mean is compared with the Wilson–Hilferty approximation of the chi-square
 * point. brightness_filter picks one widening for the whole run, then tests each mover with it.
 */
#include "movers/brightness_filter.h"

#include <algorithm>
#include <cmath>

#include "session/constants.h"

namespace orvane {

namespace {

// Flux widening of the test: 0.2 mag when the zero points carry colour terms, else 0.7 mag.
constexpr double kWidthWithColour = 0.18421295017039696;
constexpr double kWidthWithoutColour = 0.6447453255963893;

bool consistent(const Mover& m, double width) {
    std::vector<double> flux, sigma;
    for (const Measurement& s : m.measurements) {
        // SNR falls back to the peak SNR; below 1, including 0, the error is taken as at SNR 1.
        const double snr = s.snr > 0.0 ? s.snr : s.peak_snr;
        const double err = snr < 1.0 ? kMagPerInverseSnrTo4Places : kMagPerInverseSnrTo4Places / snr;
        if (!std::isfinite(s.mag) || !(s.mag < 90.0) || !std::isfinite(err)) continue;
        // Magnitude 20 maps to flux 1 and magnitude 17.5 to flux 10.
        const double f = std::pow(10.0, -0.4 * (s.mag - 20.0));
        flux.push_back(f);
        // The flux error is f / snr.
        sigma.push_back(f * err / kMagPerInverseSnrTo4Places);
    }
    const size_t n = flux.size();
    if (n < 2) return true;
    double mean = 0.0;
    // The widening is a fraction of the current mean flux, so brighter movers get a larger
    // absolute allowance.
    auto variance = [&](size_t i, double level) { return sigma[i] * sigma[i] + (width * level) * (width * level); };
    // The weights depend on the mean, so it is refined three times; the first pass starts from
    // mean 0 and uses SNR weights alone.
    for (int pass = 0; pass < 3; ++pass) {
        double sw = 0.0, swf = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double w = 1.0 / variance(i, mean);
            sw += w;
            swf += w * flux[i];
        }
        mean = swf / sw;
    }
    double chi2 = 0.0;
    for (size_t i = 0; i < n; ++i) chi2 += (flux[i] - mean) * (flux[i] - mean) / variance(i, mean);
    const double nu = static_cast<double>(n - 1), t = 2.0 / (9.0 * nu);
    // 2.326 is the 99 % normal quantile; with n = 3, nu = 2, the limit is 2 x 1.664³ ≈ 9.22.
    const double limit = nu * std::pow(1.0 - t + 2.326 * std::sqrt(t), 3);
    return !(chi2 > limit);
}

}  // namespace

void brightness_filter(const std::vector<Frame>& frames, std::vector<Mover>& movers) {
    // The test holds trivially when there are no solved, non-stacked frames, and the narrower
    // width is then used.
    const bool colour = std::all_of(frames.begin(), frames.end(), [](const Frame& f) {
        return !f.solved || f.stacked || f.plate.color_term != 0.0;
    });
    const double width = colour ? kWidthWithColour : kWidthWithoutColour;
    std::erase_if(movers, [&](const Mover& m) { return !consistent(m, width); });
}

}  // namespace orvane
