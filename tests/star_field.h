// Small synthetic images for the detection and measurement tests: a constant level with
// optional white noise, pixel-integrated Gaussian stars, sub-sampled Moffat stars and
// photon-like noise, rounded to 16-bit pixels. Fields with many frames, a catalogue and a
// plate come from the simulator (tools/sim) instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "session/constants.h"
#include "session/session.h"

namespace fixture {

struct StarField {
    int w, h;
    std::vector<double> v;  // ADU, row after row

    // A w x h image of `level` ADU plus white noise of `noise` ADU (none when 0).
    StarField(int width, int height, double level, double noise = 0.0, unsigned seed = 1)
        : w(width), h(height), v(static_cast<size_t>(width) * static_cast<size_t>(height), level) {
        if (noise <= 0.0) return;
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> n(0.0, noise);
        for (double& p : v) p += n(rng);
    }

    double& at(int x, int y) { return v[static_cast<size_t>(y) * static_cast<size_t>(w) + x]; }

    // A circular Gaussian of total `flux` integrated over each pixel, out to 6 sigma.
    void add_gaussian(double x0, double y0, double flux, double sigma) {
        auto cdf = [&](double t) { return 0.5 * std::erfc(-t / (sigma * std::sqrt(2.0))); };
        const int r = static_cast<int>(std::ceil(6 * sigma)) + 1;
        for (int y = std::max(0, int(y0) - r); y <= std::min(h - 1, int(y0) + r); ++y)
            for (int x = std::max(0, int(x0) - r); x <= std::min(w - 1, int(x0) + r); ++x)
                at(x, y) += flux * (cdf(x + 0.5 - x0) - cdf(x - 0.5 - x0)) *
                            (cdf(y + 0.5 - y0) - cdf(y - 0.5 - y0));
    }

    // A trail: a Gaussian of `sigma` moving uniformly from (x0, y0) to (x1, y1), of total
    // `flux` (the part that falls on the image).
    void add_trail(double x0, double y0, double x1, double y1, double flux, double sigma) {
        const int n = std::max(1, static_cast<int>(std::ceil(4.0 * std::hypot(x1 - x0, y1 - y0))));
        for (int i = 0; i < n; ++i) {
            const double a = (i + 0.5) / n;
            add_gaussian(x0 + a * (x1 - x0), y0 + a * (y1 - y0), flux / n, sigma);
        }
    }

    // A Moffat profile of total `flux`, FWHM `fwhm` px and index `beta`, sampled at 5 x 5
    // points per pixel over the whole image.
    void add_moffat(double x0, double y0, double flux, double fwhm, double beta) {
        const double alpha = fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0));
        const double norm = (beta - 1.0) / (orvane::kPi * alpha * alpha);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0.0;
                for (int j = 0; j < 5; ++j)
                    for (int i = 0; i < 5; ++i) {
                        const double dx = x - 0.4 + 0.2 * i - x0, dy = y - 0.4 + 0.2 * j - y0;
                        s += std::pow(1.0 + (dx * dx + dy * dy) / (alpha * alpha), -beta);
                    }
                at(x, y) += flux * norm * s / 25.0;
            }
    }

    // Photon noise of the values (normal approximation) for `gain` e-/ADU, plus read noise
    // of `read_adu` ADU.
    void add_noise(double gain, double read_adu, unsigned seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> n(0.0, 1.0);
        for (double& p : v) p += n(rng) * std::sqrt(std::max(0.0, p) / gain + read_adu * read_adu);
    }

    // The values rounded to whole ADU and kept within 0...65535.
    orvane::Image image() const {
        orvane::Image img;
        img.width = w;
        img.height = h;
        img.pixels.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            img.pixels[i] = static_cast<uint16_t>(std::clamp(std::lround(v[i]), 0L, 65535L));
        return img;
    }
};

}  // namespace fixture
