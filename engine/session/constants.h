// Numerical constants shared by the engine's stages, the simulator, the tests and the
// benchmarks.
//
// Some formulas of the pipeline use a rounded value of a constant on purpose (the nominal
// plate scale from the focal length, the field size of a catalogue query, the fit weights of
// the plate and the seeing-to-sigma factor of the uncertainty model). Those rounded values
// are kept as their own named constants: replacing them by the exact value changes results
// in the last digits that files and tests compare.
#pragma once

namespace orvane {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kDegToRad = kPi / 180.0;
inline constexpr double kRadToDeg = 180.0 / kPi;

// Seconds of arc in one radian: exact, and the two rounded values some formulas use.
inline constexpr double kArcsecPerRadian = 206264.80624709636;
inline constexpr double kArcsecPerRadianTo3Places = 206264.806;  // nominal plate scale
inline constexpr double kArcsecPerRadianTo1Place = 206264.8;     // catalogue query field size
// One second of arc in radians (the same double as kDegToRad / 3600 and 1 / kArcsecPerRadian).
inline constexpr double kArcsecToRad = kDegToRad / 3600.0;

// FWHM of a Gaussian in units of its sigma: 2 sqrt(2 ln 2), exact and rounded to 4 places.
inline constexpr double kFwhmPerSigma = 2.3548200450309493;
inline constexpr double kFwhmPerSigmaTo4Places = 2.3548;
inline constexpr double kFwhmPerSigmaTo3Places = 2.355;  // centroid error of the simple uncertainty model

// Magnitude error per unit of 1/SNR, 2.5 / ln 10, rounded to 4 places.
inline constexpr double kMagPerInverseSnrTo4Places = 1.0857;

// Standard deviation of a normal distribution per median absolute deviation.
inline constexpr double kMadToSigma = 1.4826;

}  // namespace orvane
