#include "header_keywords.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "astrometry/tan_sip.h"
#include "session/c_numbers.h"
#include "session/constants.h"
#include "session/settings.h"

namespace orvane {

namespace {

std::string trim_card(const std::string& t) {
    auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '\r'; };
    size_t a = 0, b = t.size();
    while (a < b && junk(t[a])) ++a;
    while (b > a && junk(t[b - 1])) --b;
    return t.substr(a, b - a);
}

// The number of a header value; false (with the reason in `error`) when it is none.
bool header_number(const std::map<std::string, std::string>& kw, const char* key, double& v,
                   std::string& error) {
    const std::string& text = kw.at(key);
    if (try_parse_number(text, v)) return true;
    error = std::string("the header value of ") + key + " is not a number: '" + text + "'";
    return false;
}

std::string setting_text_of(double v) {
    char buf[64];
    snprintf_c(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

std::map<std::string, std::string> parse_header_keywords(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        size_t q1 = value.find('\'');
        if (q1 == std::string::npos) {
            size_t c = value.find(" /");
            if (c != std::string::npos) value.resize(c);
        } else {
            size_t q2 = value.find('\'', q1 + 1);
            value = q2 == std::string::npos ? value.substr(q1 + 1)
                                            : value.substr(q1 + 1, q2 - q1 - 1);
        }
        out.emplace(trim_card(line.substr(0, eq)), trim_card(value));
    }
    return out;
}

namespace {

using KeywordMap = std::map<std::string, std::string>;

// Which header axis is the right ascension of an equatorial world coordinate system: 1 when
// CTYPE1 is right ascension ("RA", "RA---TAN", "RA---TAN-SIP", ...) and CTYPE2 declination,
// 2 when the other way round, 0 otherwise (blank, galactic, ecliptic, linear axes ...).
int ra_axis(const KeywordMap& kw) {
    auto type = [&](const char* key) {
        const auto it = kw.find(key);
        std::string t = it == kw.end() ? std::string() : it->second;
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    auto is = [](const std::string& t, const std::string& axis) {
        return t.compare(0, axis.size(), axis) == 0 &&
               (t.size() == axis.size() || t[axis.size()] == '-');
    };
    const std::string t1 = type("CTYPE1"), t2 = type("CTYPE2");
    if (is(t1, "RA") && is(t2, "DEC")) return 1;
    if (is(t1, "DEC") && is(t2, "RA")) return 2;
    return 0;
}

// A full celestial world coordinate system: reference pixel, image size and a CD matrix or
// CDELT scales. A header without an image of its own (NAXIS1 or NAXIS2 of 0, as in the
// primary header of a file whose images are in extensions) has no centre: CRVAL stands.
bool has_full_wcs(const KeywordMap& kw) {
    auto has = [&](const char* k) { return kw.count(k) != 0; };
    auto positive = [&](const char* k) {
        double v = 0.0;
        std::string error;
        return has(k) && header_number(kw, k, v, error) && v > 0.0;
    };
    const bool cd = has("CD1_1") || has("CD1_2") || has("CD2_1") || has("CD2_2");
    return has("CRPIX1") && has("CRPIX2") && positive("NAXIS1") && positive("NAXIS2") &&
           (cd || (has("CDELT1") && has("CDELT2")));
}

// The sky position of the image centre from a full world coordinate system whose right
// ascension is axis `axis` (the CD matrix, or CDELT with PC or CROTA2; SIP terms when the
// projection names them; any zenithal projection taken as gnomonic, which changes nothing
// that matters for a field centre). False, with `error` set, when a value is not a number.
bool wcs_centre(const KeywordMap& kw, int axis, double crval1, double crval2, SkyCoord& centre,
                std::string& error) {
    auto has = [&](const std::string& k) { return kw.count(k) != 0; };
    auto num = [&](const std::string& k, double def, double& v) {
        if (!has(k)) {
            v = def;
            return true;
        }
        return header_number(kw, k.c_str(), v, error);
    };
    double n1 = 0, n2 = 0, cdelt1 = 0, cdelt2 = 0, rot = 0;
    TanSip w;
    if (!num("NAXIS1", 0, n1) || !num("NAXIS2", 0, n2) || !num("CRPIX1", 0, w.crpix1) ||
        !num("CRPIX2", 0, w.crpix2))
        return false;
    double m[2][2];  // intermediate world coordinates of the header axes per pixel, degrees
    if (has("CD1_1") || has("CD1_2") || has("CD2_1") || has("CD2_2")) {
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                if (!num("CD" + std::to_string(i + 1) + "_" + std::to_string(j + 1), 0, m[i][j]))
                    return false;
    } else {
        if (!num("CDELT1", 0, cdelt1) || !num("CDELT2", 0, cdelt2)) return false;
        if (has("PC1_1") || has("PC1_2") || has("PC2_1") || has("PC2_2")) {
            const double scale[2] = {cdelt1, cdelt2};
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) {
                    double pc = 0;
                    if (!num("PC" + std::to_string(i + 1) + "_" + std::to_string(j + 1),
                             i == j ? 1.0 : 0.0, pc))
                        return false;
                    m[i][j] = scale[i] * pc;
                }
        } else {
            if (!num("CROTA2", 0, rot)) return false;
            const double c = std::cos(rot * kDegToRad), s = std::sin(rot * kDegToRad);
            m[0][0] = cdelt1 * c;
            m[0][1] = -cdelt2 * s;
            m[1][0] = cdelt1 * s;
            m[1][1] = cdelt2 * c;
        }
    }
    // SIP distortion of the pixel offsets: A_p_q and B_p_q up to A_ORDER and B_ORDER.
    for (const char* name : {"A", "B"}) {
        double order = 0;
        if (!num(std::string(name) + "_ORDER", 0, order)) return false;
        for (int p = 0; p <= 9 && p <= order; ++p)
            for (int q = 0; p + q <= 9 && p + q <= order; ++q) {
                const std::string key =
                    std::string(name) + "_" + std::to_string(p) + "_" + std::to_string(q);
                if (!has(key)) continue;
                SipTerm t{p, q, 0.0};
                if (!num(key, 0, t.value)) return false;
                (name[0] == 'A' ? w.a : w.b).push_back(t);
            }
    }
    // The gnomonic plane's xi runs along the right ascension axis, eta along declination.
    const int r = axis == 1 ? 0 : 1, d = 1 - r;
    for (int j = 0; j < 2; ++j) {
        w.cd[0][j] = m[r][j];
        w.cd[1][j] = m[d][j];
    }
    w.crval1 = axis == 1 ? crval1 : crval2;
    w.crval2 = axis == 1 ? crval2 : crval1;
    centre = tan_sip_pixel_to_sky(w, (n1 + 1.0) / 2.0, (n2 + 1.0) / 2.0);
    return true;
}

}  // namespace

HeaderHints read_header_hints(const std::string& header_text, bool want_centre) {
    HeaderHints h;
    const std::map<std::string, std::string> kw = parse_header_keywords(header_text);
    auto has = [&](const char* k) { return kw.count(k) != 0; };
    double v = 0.0;
    if (want_centre) {
        if (has("OBJCTRA") && has("OBJCTDEC")) {
            h.objct_ra = kw.at("OBJCTRA");
            h.objct_dec = kw.at("OBJCTDEC");
        } else if (has("CRVAL1") && has("CRVAL2")) {
            const int axis = ra_axis(kw);
            if (axis != 0) {
                double c1 = 0.0, c2 = 0.0;
                if (!header_number(kw, "CRVAL1", c1, h.error)) return h;
                if (!header_number(kw, "CRVAL2", c2, h.error)) return h;
                SkyCoord centre{axis == 1 ? c1 : c2, axis == 1 ? c2 : c1};
                h.centre_from_wcs = has_full_wcs(kw);
                if (h.centre_from_wcs && !wcs_centre(kw, axis, c1, c2, centre, h.error)) return h;
                h.crval_ra = centre.ra;
                h.crval_dec = centre.dec;
            }
        }
    }
    if (has("FOCALLEN")) {
        if (!header_number(kw, "FOCALLEN", v, h.error)) return h;
        if (v > 0) h.focal_length_mm = kw.at("FOCALLEN");
    }
    if (!has("XPIXSZ")) return h;
    if (!header_number(kw, "XPIXSZ", v, h.error)) return h;
    if (!(v > 0)) return h;
    h.pixel_width_mm = setting_text_of(v / 1000.0);
    if (has("YPIXSZ")) {
        if (!header_number(kw, "YPIXSZ", v, h.error)) return h;
        if (v > 0) h.pixel_height_mm = setting_text_of(v / 1000.0);
    }
    return h;
}

}  // namespace orvane
