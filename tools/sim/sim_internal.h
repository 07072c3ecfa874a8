// Helpers shared by the simulator's sources (not part of the public interface).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace orvane::sim::detail {

// xoshiro256** seeded through splitmix64: the same numbers on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) {
        for (uint64_t& w : s_) w = splitmix(seed);
    }
    uint64_t next() {
        uint64_t r = rotl(s_[1] * 5, 7) * 9;
        uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return r;
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u, v, s;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        double m = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * m;
        has_spare_ = true;
        return u * m;
    }
    // Poisson deviate: exact (multiplication method) below 30, normal approximation above.
    double poisson(double lambda) {
        if (lambda <= 0) return 0.0;
        if (lambda < 30.0) {
            double l = std::exp(-lambda), p = 1.0;
            int k = 0;
            do {
                ++k;
                p *= uniform();
            } while (p > l);
            return k - 1;
        }
        double k = std::floor(lambda + std::sqrt(lambda) * normal() + 0.5);
        return k < 0 ? 0.0 : k;
    }
    static uint64_t mix(uint64_t a, uint64_t b) {
        uint64_t x = a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
        return splitmix(x);
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t s_[4]{};
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// FITS header cards, 80 characters each.
std::string card_text(const std::string& key, const std::string& value, const std::string& comment);
std::string card_number(const std::string& key, double value, int digits, const std::string& comment);
std::string card_integer(const std::string& key, long long value, const std::string& comment);
std::string card_logical(const std::string& key, bool value, const std::string& comment);
std::string card_free(const std::string& key, const std::string& text);  // COMMENT / HISTORY

// "hh mm ss.ss" (hours) or "+dd mm ss.s".
std::string sexagesimal(double value, bool is_ra);

// Calendar of a Julian Day Number (the civil day starting at JDN - 0.5).
void jdn_to_calendar(long long jdn, int& year, int& month, int& day);
long long calendar_to_jdn(int year, int month, int day);

// Splits milliseconds since JDN 0 into ISO text "YYYY-MM-DDThh:mm:ss.sss" parts.
std::string iso_date(long long ms_total);
std::string iso_day(long long ms_total);   // "YYYY-MM-DD"
std::string iso_clock(long long ms_total); // "hh:mm:ss.sss"
// Parses "YYYY-MM-DDThh:mm:ss[.sss]" into milliseconds since JDN 0; throws on bad text.
long long parse_iso_ms(const std::string& text);
// Julian Date of milliseconds since JDN 0 (through the engine's calendar formula).
double ms_to_jd(long long ms_total, double extra_seconds);

}  // namespace orvane::sim::detail
