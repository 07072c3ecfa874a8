#include "earth_fit.h"

#include <cmath>
#include <cstdio>

#include <erfa.h>

namespace orvane::ephem {

namespace {

constexpr int kSegments = 1713;
constexpr int kTerms = 12;
constexpr double kStartTT = 2433282.5;
constexpr double kSegmentDays = 32.0;
constexpr double kUnitAU = 1e-11;
constexpr double kMoonShare = 1.0 / (1.0 + 81.30056);
constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::array<double, 3> erfa_earth(double tt) {
    double pvh[2][3], pvb[2][3];
    // TDB - TT stays below 2 ms, a few centimetres of the Earth's motion.
    eraEpv00(tt, 0.0, pvh, pvb);
    return {pvh[0][0], pvh[0][1], pvh[0][2]};
}

std::array<double, 3> erfa_barycentre(double tt) {
    std::array<double, 3> e = erfa_earth(tt);
    double moon[2][3];
    eraMoon98(tt, 0.0, moon);
    for (int k = 0; k < 3; ++k) e[static_cast<size_t>(k)] += kMoonShare * moon[0][k];
    return e;
}

Segment fit_segment(int segment) {
    const double t0 = kStartTT + segment * kSegmentDays;
    double values[kTerms][3];
    double nodes[kTerms];
    for (int j = 0; j < kTerms; ++j) {
        nodes[j] = std::cos(kPi * (j + 0.5) / kTerms);
        const auto p = erfa_barycentre(t0 + (nodes[j] + 1.0) * kSegmentDays / 2.0);
        for (int a = 0; a < 3; ++a) values[j][a] = p[static_cast<size_t>(a)];
    }
    Segment out{};
    for (int a = 0; a < 3; ++a) {
        for (int k = 0; k < kTerms; ++k) {
            double sum = 0.0;
            for (int j = 0; j < kTerms; ++j) sum += values[j][a] * std::cos(k * kPi * (j + 0.5) / kTerms);
            double c = sum * 2.0 / kTerms;
            if (k == 0) c /= 2.0;
            out[static_cast<size_t>(a * kTerms + k)] = std::llround(c / kUnitAU);
        }
    }
    return out;
}

std::vector<Segment> fit_table() {
    std::vector<Segment> table;
    table.reserve(kSegments);
    for (int i = 0; i < kSegments; ++i) table.push_back(fit_segment(i));
    return table;
}

std::string table_source(const std::vector<Segment>& table) {
    std::string out =
        "// Generated at build time by orvane-ephem-table (tools/ephem) from ERFA's eraEpv00 and\n"
        "// eraMoon98: the heliocentric Earth-Moon barycentre, equatorial J2000, as Chebyshev\n"
        "// coefficients in units of 1e-11 AU. Do not edit.\n"
        "#include \"ident/earth_ephemeris.h\"\n\n"
        "namespace orvane {\n\n"
        "const int64_t kEarthMoonTable[kEphemSegments][kEphemSegmentWords] = {\n";
    char buf[32];
    for (const Segment& seg : table) {
        out += "    {";
        for (size_t k = 0; k < seg.size(); ++k) {
            std::snprintf(buf, sizeof buf, "%s%lldLL", k ? "," : "", static_cast<long long>(seg[k]));
            out += buf;
        }
        out += "},\n";
    }
    out += "};\n\n}  // namespace orvane\n";
    return out;
}

}  // namespace orvane::ephem
