// Physical pixel values (ADU, any real number) to the engine's unsigned 16-bit pixels, and
// the pedestal that keeps the noise of a sky-subtracted image.
//
// A calibrated image whose sky was subtracted has about half of its sky pixels below 0.
// Clipped to 0 they would lose the lower half of the noise: the background would come out
// too high and its noise far too low, and the detection would report noise as sources.
// Such images get a whole number of ADU added to every pixel before the conversion, enough
// to lift all but the lowest 0.1 % of the values above 0; the pedestal is kept with the
// image (Image::pedestal) and shown in the run log.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// Rounded to the nearest integer in single precision (ties to even), then clipped: 0 when
// not greater than 0 (NaN too), 65535 above it.
inline uint16_t to_pixel(double physical) {
    if (!(physical > 0.0)) return 0;
    if (physical > 70000.0) return 65535;
    const float f = static_cast<float>(physical);
    // Below 2^23, adding and removing 2^23 rounds to an integer in the current (nearest-even)
    // mode, without the library call of nearbyint.
    const float r = (f + 8388608.0f) - 8388608.0f;
    if (!(r > 0.0f)) return 0;
    if (r > 65535.0f) return 65535;
    return static_cast<uint16_t>(r);
}

// The pedestal (whole ADU, 0 for none) for the n physical values value(0) ... value(n - 1).
// None unless more than 0.1 % of the finite values, and more than 100 of them, are below
// 0: a few cold or dead pixels are not a subtracted sky. Otherwise minus the value, rounded
// down, below which 0.1 % of the finite values lie, at most 32768.
template <class Value>
double pedestal_for(size_t n, Value&& value) {
    constexpr int64_t kLowest = -32768;  // values below count in one bin
    std::vector<uint64_t> below(static_cast<size_t>(-kLowest) + 1, 0);  // bin 0: < kLowest
    uint64_t finite = 0, negative = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = value(i);
        if (!std::isfinite(v)) continue;
        ++finite;
        if (!(v < 0.0)) continue;
        ++negative;
        const double f = std::floor(v);
        const size_t bin =
            f < double(kLowest) ? 0 : static_cast<size_t>(static_cast<int64_t>(f) - kLowest + 1);
        ++below[bin];
    }
    const double tail = 0.001 * static_cast<double>(finite);
    if (negative <= 100 || static_cast<double>(negative) <= tail) return 0.0;
    const uint64_t rank = static_cast<uint64_t>(tail);  // this many values may stay below 0
    uint64_t seen = 0;
    for (size_t b = 0; b < below.size(); ++b) {
        seen += below[b];
        if (seen > rank)
            return b == 0 ? double(-kLowest) : double(-(static_cast<int64_t>(b) + kLowest - 1));
    }
    return 0.0;
}

// Converts n physical values into pixels (out is resized), with the pedestal of
// pedestal_for; returns the pedestal.
template <class Value>
double to_pixels(size_t n, Value&& value, std::vector<uint16_t>& out) {
    const double pedestal = pedestal_for(n, value);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = to_pixel(value(i) + pedestal);
    return pedestal;
}

}  // namespace orvane
