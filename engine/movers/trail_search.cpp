// One trail search over a frame: the order of its stages, the dropping of duplicate trails,
// the replacement of the detections along a trail, and the inputs of the early and the late
// search (including the compact S/N image a holder keeps until the late search).
#include "movers/trail_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "movers/trail_internal.h"
#include "session/cancel.h"
#include "session/constants.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time since t0 in seconds, used for the *_s fields of TrailTiming.
double seconds_since(Clock::time_point t0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return static_cast<double>(ns) / 1e9;
}

// IEEE half precision (1 sign, 5 exponent, 10 fraction bits), rounded to nearest even.
// Values beyond the largest half (65504) are held there; values below the smallest normal
// half (6.1e-5) become 0, and NaN becomes 0.
uint16_t to_half(float f) {
    if (std::isnan(f)) return 0;
    // The clamp keeps the exponent field at most 30, so the all-ones exponent pattern of infinity
    // is never produced.
    f = std::clamp(f, -65504.0f, 65504.0f);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // Rebias from float (127) to half (15): 1.0f has exponent field 127, which gives 15, and with
    // a zero fraction the result is 15 << 10 = 0x3C00.
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xffu) - 127 + 15;
    // A value that would need a half subnormal becomes a zero with the input's sign, so -1e-6
    // gives -0.
    if (exponent <= 0) return static_cast<uint16_t>(sign);
    const uint32_t fraction = bits & 0x7fffffu;
    uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (fraction >> 13);
    const uint32_t rest = fraction & 0x1fffu;
    // The 13 dropped bits decide the rounding: above half a unit (0x1000) rounds up, and exactly
    // half rounds to an even last bit. A carry out of the fraction raises the exponent.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // never beyond 65504
    return static_cast<uint16_t>(sign | half);
}

// Widens the values to_half produces, signed zeros and normal halves, exactly: the exponent is
// rebiased and the ten fraction bits move to the top of the float's 23.
float from_half(uint16_t h) {
    const uint32_t sign = (static_cast<uint32_t>(h) & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    if (exponent == 0) return sign ? -0.0f : 0.0f;
    const uint32_t bits = sign | ((exponent - 15 + 127) << 23) | ((static_cast<uint32_t>(h) & 0x3ffu) << 13);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Keeps the first of the trails (by decreasing flux) where two describe one trail.
std::vector<Detection> without_duplicates(std::vector<Detection> trails, double fwhm) {
    // Sorting first means the brighter of two overlapping trails is kept; the stable sort keeps
    // fit order among equal fluxes.
    std::stable_sort(trails.begin(), trails.end(),
                     [](const Detection& a, const Detection& b) { return a.flux > b.flux; });
    std::vector<Detection> kept;
    for (const Detection& t : trails) {
        bool duplicate = false;
        // Two trails count as one when their centres are closer than half the longer length plus
        // one FWHM: lengths 20 and 10 with fwhm 3 give 13 px. Each trail is compared only with
        // those already kept.
        for (const Detection& k : kept)
            if (std::hypot(t.x - k.x, t.y - k.y) < 0.5 * std::max(t.trail_length, k.trail_length) + fwhm)
                duplicate = true;
        if (!duplicate) kept.push_back(t);
    }
    return kept;
}

// Flags of the detections lying along a kept trail.
std::vector<char> absorbed_by(const std::vector<Detection>& detections, const std::vector<Detection>& trails,
                              double reach) {
    std::vector<char> flags(detections.size(), 0);
    for (const Detection& t : trails) {
        const double ux = std::cos(t.trail_angle), uy = std::sin(t.trail_angle);
        for (size_t k = 0; k < detections.size(); ++k)
            if (trail::segment_distance(detections[k].x, detections[k].y, t.x, t.y, ux, uy,
                                        t.trail_length) <= reach)
                flags[k] = 1;
    }
    return flags;
}

}  // namespace

namespace {

// S/N of one filtered value; 0 where it is not finite. `noise_factor` is checked by the caller.
inline float snr_value(float filtered, float noise, double noise_factor) {
    // The floor on the noise avoids a division by zero; a NaN or infinite result becomes 0.
    const double v = filtered / (std::max(static_cast<double>(noise), 1e-6) * noise_factor);
    return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
}

// Rejects zero, negative, NaN and infinite factors; callers then leave the S/N at 0 everywhere.
bool usable_factor(double noise_factor) { return noise_factor > 0.0 && std::isfinite(noise_factor); }

// The level and noise planes of a holder over n pixels: its own when it has them, else made
// from its mesh, else made again from the frame's pixels as the detection made them.
struct HeldPlanes {
    // level and noise point either at the holder's planes or at level_made and noise_made of this
    // object. After planes_of it must therefore not be copied or moved, and it must not outlive
    // the holder.
    std::vector<float> level_made, noise_made;
    const std::vector<float>* level = nullptr;
    const std::vector<float>* noise = nullptr;
};

void planes_of(const DeferredTrailInput& held, const Image& frame, const DetectionParams& params,
               size_t n, HeldPlanes& out) {
    if (held.background.size() == n && held.noise.size() == n) {
        out.level = &held.background;
        out.noise = &held.noise;
        return;
    }
    const bool mesh_fits = !held.mesh.empty() &&
                           static_cast<size_t>(held.mesh.width) * static_cast<size_t>(held.mesh.height) == n;
    // The frame is only processed again when the mesh does not fit; otherwise `again` stays an
    // empty map that only binds the reference.
    const BackgroundMap again = mesh_fits ? BackgroundMap{} : estimate_background(frame, params);
    const BackgroundMap& map = mesh_fits ? held.mesh : again;
    out.level_made = map.level_plane();
    out.noise_made = map.noise_plane();
    out.level = &out.level_made;
    out.noise = &out.noise_made;
}

}  // namespace

std::vector<float> trail_snr_image(const std::vector<float>& filtered, const std::vector<float>& noise,
                                   double noise_factor) {
    // A size mismatch or an unusable factor gives an all-zero image of the filtered size rather
    // than an error.
    std::vector<float> snr(filtered.size(), 0.0f);
    if (noise.size() != filtered.size() || !usable_factor(noise_factor)) return snr;
    for (size_t i = 0; i < snr.size(); ++i) snr[i] = snr_value(filtered[i], noise[i], noise_factor);
    return snr;
}

std::vector<Detection> trail_search(const Image& image, const DetectionParams& params,
                                    const std::vector<float>& background,
                                    const std::vector<float>& noise, double sigma,
                                    const std::vector<float>& snr, std::vector<Detection>& detections,
                                    TrailTiming& timing, const std::vector<TrailMask>* mask,
                                    std::vector<char>* absorbed) {
    // Cleared before any early return, so the caller gets one clear flag per detection when
    // nothing is searched.
    if (absorbed) absorbed->assign(detections.size(), 0);
    // Negative dimensions count as 0. Every plane must hold exactly width * height values, and the
    // negated sigma test also rejects NaN.
    const size_t n = static_cast<size_t>(std::max(0, image.width)) * static_cast<size_t>(std::max(0, image.height));
    if (n == 0 || image.pixels.size() != n || background.size() != n || noise.size() != n ||
        snr.size() != n || !(sigma > 0.0) || !std::isfinite(sigma))
        return {};
    const trail::SearchInput in{image, params, background, noise, snr, sigma, kFwhmPerSigma * sigma};

    auto t0 = Clock::now();
    size_t count = 0;
    std::vector<trail::Kernel> bank =
        trail::kernel_bank(sigma, params.trail_max_len, image.width, image.height, params.aperture_radius, count);
    // The kernel count and the kernel time are recorded even when the bank is empty.
    timing.kernels = static_cast<int32_t>(count);
    if (bank.empty()) {
        timing.kernels_s = seconds_since(t0);
        return {};
    }
    trail::normalise_kernels(in, bank);
    trail::ResponseMaps maps = trail::response_maps(in, bank);
    timing.kernels_s = seconds_since(t0);

    t0 = Clock::now();
    const std::vector<trail::Candidate> cands =
        trail::trail_candidates(in, bank, maps, detections, mask, timing);
    // The fits below are not given the maps, so they are replaced by empty ones once the
    // candidates are taken.
    maps = trail::ResponseMaps();
    timing.components_s = seconds_since(t0);

    t0 = Clock::now();
    std::vector<Detection> trails;
    for (const trail::Candidate& c : cands) {
        Detection t;
        // Each candidate is fitted with its own kernel, found by its index into the bank; failed
        // fits are dropped.
        if (trail::fit_candidate(in, bank[static_cast<size_t>(c.kernel)], c, detections, mask, timing, t))
            trails.push_back(t);
    }
    timing.fits_s = seconds_since(t0);

    t0 = Clock::now();
    trails = without_duplicates(std::move(trails), in.fwhm);
    const std::vector<char> flags =
        absorbed_by(detections, trails, std::max(in.fwhm, static_cast<double>(params.aperture_radius)));
    // With `absorbed`, only the flags go out. Without it, the list is rebuilt only when a trail
    // was kept, so a search that finds no trails leaves the list as it was.
    if (absorbed) {
        *absorbed = flags;
    } else if (!trails.empty()) {
        std::vector<Detection> kept;
        kept.reserve(detections.size() + trails.size());
        for (size_t k = 0; k < detections.size(); ++k)
            if (!flags[k]) kept.push_back(detections[k]);
        kept.insert(kept.end(), trails.begin(), trails.end());
        // The stable sort by decreasing flux keeps surviving detections ahead of trails of equal
        // flux.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Detection& a, const Detection& b) { return a.flux > b.flux; });
        detections = std::move(kept);
    }
    timing.trails = static_cast<int32_t>(trails.size());
    timing.replacement_s = seconds_since(t0);
    return trails;
}

void trail_search_now(Frame& frame, const DetectionParams& params, const DeferredTrailInput& held,
                      TrailTiming& timing) {
    if (!held.filled) return;
    HeldPlanes planes;
    // The planes are sized by the held filtered image; if that differs from the frame's width *
    // height, trail_search rejects the inputs and the detections stay unchanged.
    planes_of(held, frame, params, held.filtered.size(), planes);
    const std::vector<float> snr = trail_snr_image(held.filtered, *planes.noise, held.noise_factor);
    trail_search(frame, params, *planes.level, *planes.noise, held.sigma, snr, frame.detections, timing);
}

void compact_trail_input(DeferredTrailInput& held) {
    // A holder whose filtered image is already released is left alone, so a second call keeps the
    // first half-precision image.
    if (!held.filled || held.filtered.empty()) return;
    const size_t n = held.filtered.size();
    const bool own_noise = held.noise.size() == n;
    const bool mesh_fits = !held.mesh.empty() &&
                           static_cast<size_t>(held.mesh.width) * static_cast<size_t>(held.mesh.height) == n;
    // The image stays all zeros when the factor is unusable or no noise source has n values, the
    // same result trail_snr_image would give.
    held.snr_half.assign(n, 0);
    if (usable_factor(held.noise_factor) && (own_noise || mesh_fits)) {
        // Row by row from the mesh, so that no noise plane is made.
        const size_t w = own_noise ? n : static_cast<size_t>(held.mesh.width);
        std::vector<float> row(own_noise ? 0 : w);
        for (size_t start = 0; start < n; start += w) {
            check_cancel();
            const float* noise = own_noise ? held.noise.data() : row.data();
            if (!own_noise) held.mesh.noise_row(static_cast<int32_t>(start / w), row.data());
            for (size_t k = 0; k < w; ++k)
                held.snr_half[start + k] =
                    to_half(snr_value(held.filtered[start + k], noise[k], held.noise_factor));
        }
    }
    // Assigning an empty vector keeps the capacity; a fresh one gives the memory back.
    held.background = std::vector<float>();
    held.noise = std::vector<float>();
    held.filtered = std::vector<float>();
}

std::vector<Detection> deferred_trail_search(const Frame& frame, const Settings& settings,
                                             const DeferredTrailInput& held,
                                             const std::vector<TrailMask>& mask,
                                             std::vector<char>& absorbed, TrailTiming& timing) {
    absorbed.assign(frame.detections.size(), 0);
    const DetectionParams params = make_detection_params(settings);
    const size_t n = static_cast<size_t>(std::max(0, frame.width)) * static_cast<size_t>(std::max(0, frame.height));
    // A holder that still has its filtered image of n values is full; otherwise it needs n
    // half-precision S/N values, or nothing is searched.
    const bool full = held.filtered.size() == n;
    if (!held.filled || !params.trail_detect || n == 0 || (!full && held.snr_half.size() != n)) return {};

    // The background planes of a compact holder come from its mesh.
    HeldPlanes planes;
    // A compact holder's background and noise were released, so planes_of makes them again from
    // the mesh or the frame.
    planes_of(held, frame, params, n, planes);
    const std::vector<float>& level = *planes.level;
    const std::vector<float>& noise = *planes.noise;

    std::vector<float> snr;
    if (full) {
        snr = trail_snr_image(held.filtered, noise, held.noise_factor);
    } else {
        snr.resize(n);
        for (size_t i = 0; i < n; ++i) snr[i] = from_half(held.snr_half[i]);
    }

    // The frame is const, so a copy of its detections is handed over; with `absorbed` given,
    // trail_search leaves that copy unchanged.
    std::vector<Detection> copy = frame.detections;
    std::vector<Detection> trails =
        trail_search(frame, params, level, noise, held.sigma, snr, copy, timing, &mask, &absorbed);
    trails.erase(std::remove_if(trails.begin(), trails.end(),
                                [](const Detection& d) { return !(d.trail_length > 0.0); }),
                 trails.end());
    // When no trail is left, the flags are cleared so nothing counts as absorbed by a trail that
    // is not returned.
    if (trails.empty()) absorbed.assign(frame.detections.size(), 0);
    return trails;
}

}  // namespace orvane
