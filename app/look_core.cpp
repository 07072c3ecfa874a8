// Window-free parts of the look: letter-spaced capitals, the icon pixels and
// the star positions of the star field.
#include <algorithm>
#include <cmath>

#include "look.h"

namespace orvane_app {

std::string spaced_caps(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 0xC3 has its top three bits 110, so it
        // starts a two-byte character. A byte that cannot lead a sequence is taken alone.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut short by the end of the text is copied as far as it goes.
        if (i + len > text.size()) len = text.size() - i;
        std::string ch = text.substr(i, len);
        if (len == 1 && c >= 'a' && c <= 'z') {
            ch[0] = static_cast<char>(c - 'a' + 'A');
        } else if (len == 2 && c == 0xC3) {
            // á à â ã é ê í ó ô õ ú ç -> their capitals (0x20 lower in Latin-1).
            static const unsigned char small[] = {0xA1, 0xA0, 0xA2, 0xA3, 0xA9, 0xAA,
                                                  0xAD, 0xB3, 0xB4, 0xB5, 0xBA, 0xA7};
            unsigned char d = static_cast<unsigned char>(ch[1]);
            if (std::find(std::begin(small), std::end(small), d) != std::end(small))
                ch[1] = static_cast<char>(d - 0x20);
        }
        // Every character is followed by a space, so a space in the input becomes three spaces
        // between words.
        out += ch;
        out += ' ';
        i += len;
    }
    // Drops the space after the last character.
    if (!out.empty()) out.pop_back();
    return out;
}

namespace {

// Distance from a point to the nearest point of segment a-b, found by projecting onto the segment
// and clamping t to [0, 1]. A segment of zero length gives the distance to a.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    double qx = ax + t * dx - px, qy = ay + t * dy - py;
    return std::sqrt(qx * qx + qy * qy);
}

}  // namespace

// Each pixel is sampled at its centre on a 1024-unit square, (i + 0.5) * 16. The alpha test keeps
// a pixel opaque within 224 units of the square [224, 800] squared, which gives rounded corners.
// Colours are layered in order, and later layers win: the radial gradient, then the eight bracket
// strokes, then a blended stroke, then a white disc.
std::vector<uint8_t> icon_pixels() {
    static const double brackets[8][4] = {
        {232, 400, 232, 232}, {232, 232, 400, 232}, {624, 232, 792, 232}, {792, 232, 792, 400},
        {792, 624, 792, 792}, {792, 792, 624, 792}, {400, 792, 232, 792}, {232, 792, 232, 624}};
    std::vector<uint8_t> px(64 * 64 * 4);
    for (int j = 0; j < 64; ++j) {
        for (int i = 0; i < 64; ++i) {
            double x = (i + 0.5) * 16, y = (j + 0.5) * 16;
            double qx = std::max({224.0 - x, 0.0, x - 800.0});
            double qy = std::max({224.0 - y, 0.0, y - 800.0});
            double alpha = std::sqrt(qx * qx + qy * qy) <= 224 ? 255 : 0;
            double d = std::hypot(x - 512, y - 390) / 760;
            double r, g, b;
            if (d <= 1) {
                r = 19 - 13 * d;
                g = 35 - 24 * d;
                b = 74 - 48 * d;
            } else {
                r = 6;
                g = 11;
                b = 26;
            }
            bool bracket = false;
            for (const auto& s : brackets)
                if (segment_distance(x, y, s[0], s[1], s[2], s[3]) <= 32) bracket = true;
            if (bracket) {
                r = 240;
                g = 162;
                b = 75;
            } else if (segment_distance(x, y, 388, 604, 474, 546) <= 20) {
                r = 0.4 * r + 144;
                g = 0.4 * g + 97.2;
                b = 0.4 * b + 45;
            }
            if (std::hypot(x - 530, y - 508) <= 62) r = g = b = 255;
            // Row-major, with four bytes per pixel in RGBA order.
            uint8_t* p = &px[(static_cast<size_t>(j) * 64 + static_cast<size_t>(i)) * 4];
            p[0] = static_cast<uint8_t>(r);
            p[1] = static_cast<uint8_t>(g);
            p[2] = static_cast<uint8_t>(b);
            p[3] = static_cast<uint8_t>(alpha);
        }
    }
    return px;
}

// Produces 260 stars, deterministic for a given seed. Each star uses three draws: x, y and a
// brightness b. b = 0 gives radius 0.175 and alpha 0.15, while b = 1 gives radius 1.375 and alpha
// 0.65. The sixth power keeps large stars rare.
std::vector<Star> star_field_stars(float w, float h, uint64_t seed) {
    std::vector<Star> stars;
    stars.reserve(260);
    uint64_t s = seed;
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // A 64-bit linear congruential step. The top 31 bits are scaled by 2^-31, so each value
        // lies in [0, 1).
        return static_cast<double>(s >> 33) * (1.0 / 2147483648.0);
    };
    for (int k = 0; k < 260; ++k) {
        double ux = next(), uy = next(), b = next();
        Star st;
        st.x = static_cast<float>(ux * w);
        st.y = static_cast<float>(uy * h);
        st.radius = static_cast<float>((2.4 * std::pow(b, 6) + 0.35) / 2);
        st.alpha = static_cast<float>(0.5 * b + 0.15);
        stars.push_back(st);
    }
    return stars;
}

}  // namespace orvane_app
