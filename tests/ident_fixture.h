// Shared by the identification tests: the number of a key in an identification text, and real
// orbit lines: MPCORB.DAT lines of (1) Ceres and (2) Pallas
// and COMET.DAT lines of C/1995 O1 (Hale-Bopp) and C/2015 A2 (PANSTARRS, e = 1 exactly), as
// quoted in Skyfield's tests (skyfielders/python-skyfield, commit 40c6e6c,
// skyfield/tests/test_keplerlib.py).
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

namespace ident_fixture {

// The number after "key": in a JSON text, from a position on (NaN when the key is absent).
inline double json_number(const std::string& json, const std::string& key, size_t from = 0) {
    const size_t p = json.find("\"" + key + "\":", from);
    if (p == std::string::npos) return NAN;
    return std::strtod(json.c_str() + p + key.size() + 3, nullptr);
}

inline const char* kCeres =
    "00001    3.4   0.15 K205V 162.68631   73.73161   80.28698   10.58862  0.0775571  0.21406009   "
    "2.7676569  0 MPO492748  6751 115 1801-2019 0.60 M-v 30h Williams   0000      (1) Ceres              "
    "20190915";
inline const char* kPallas =
    "00002    4.11  0.15 K221L 272.47992  310.69724  172.91658   34.92531  0.2299930  0.21366046   "
    "2.7711069  0 MPO681823  8875 119 1804-2022 0.58 M-c 28k Pan        0000      (2) Pallas             "
    "20220105";
inline const char* kHaleBopp =
    "    CJ95O010  1997 03 29.6333  0.916241  0.994928  130.6448  283.3593   88.9908  20200224  -2.0  "
    "4.0  C/1995 O1 (Hale-Bopp)                                    MPC106342";
inline const char* kPanstarrs =
    "    CK15A020  2015 08  1.8353  5.341055  1.000000  208.8369  258.5042  109.1696            10.5  "
    "4.0  C/2015 A2 (PANSTARRS)                                    MPC 93587";

}  // namespace ident_fixture
