// Scenario text: key = value lines with the defaults of Scenario.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "session/constants.h"
#include "sim.h"
#include "sim_internal.h"

namespace orvane::sim {

namespace {

// Strips leading and trailing whitespace, including the '\r' that a CRLF file leaves at each line
// end; an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Splits on runs of whitespace, so several blanks count as one separator and blank input gives an
// empty vector.
std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string t;
    while (in >> t) out.push_back(t);
    return out;
}

// Demands that the whole trimmed text be one number: strtod must consume every character, so "12
// px" is rejected, and "inf", "nan" and overflowing values are refused by the ERANGE and isfinite
// tests.
double to_number(const std::string& v) {
    std::string t = trim(v);
    if (t.empty()) throw std::runtime_error("a number is needed");
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
        throw std::runtime_error("not a number: " + t);
    return d;
}

// Goes through to_number, so "12.0" and "1e3" are accepted as 12 and 1000, while "7.5" or a
// magnitude above 1e9 throws; the bound keeps the cast within int range.
int to_int(const std::string& v) {
    double d = to_number(v);
    if (d != std::floor(d) || std::fabs(d) > 1e9) throw std::runtime_error("not an integer: " + v);
    return static_cast<int>(d);
}

// Matching is exact and case-sensitive, so "Yes" or "TRUE" throws.
bool to_bool(const std::string& v) {
    std::string t = trim(v);
    if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
    if (t == "0" || t == "no" || t == "false" || t == "off") return false;
    throw std::runtime_error("expected 0 or 1: " + t);
}

// Degrees, or sexagesimal "a b c" / "a:b:c" (then hours when is_ra).
double to_angle(const std::string& v, bool is_ra) {
    // Colons become blanks, so "12:30:00" and "12 30 00" read alike; one token is plain degrees
    // even when is_ra.
    std::string t = trim(v);
    for (char& c : t)
        if (c == ':') c = ' ';
    std::vector<std::string> parts = split_blanks(t);
    if (parts.empty() || parts.size() > 3) throw std::runtime_error("bad angle: " + v);
    if (parts.size() == 1) return to_number(parts[0]);
    // Any minus sign in the text makes the whole angle negative, so "-0 30" gives -0.5 although
    // the first part alone is zero; the fabs keeps "-1 30" at -1.5 rather than -0.5.
    bool negative = t.find('-') != std::string::npos;
    double a = std::fabs(to_number(parts[0])) + to_number(parts[1]) / 60.0 +
               (parts.size() > 2 ? to_number(parts[2]) / 3600.0 : 0.0);
    if (negative) a = -a;
    // Hours to degrees: "12 30 0" with is_ra gives 12.5 × 15 = 187.5.
    return is_ra ? a * 15.0 : a;
}

std::array<double, 7> to_coeffs(const std::string& v) {
    // Commas and blanks both separate, so "0,0,1.5 0 0 0 0" gives seven values.
    std::string t = v;
    for (char& c : t)
        if (c == ',') c = ' ';
    std::vector<std::string> parts = split_blanks(t);
    if (parts.size() != 7) throw std::runtime_error("seven coefficients are needed");
    std::array<double, 7> a{};
    for (size_t i = 0; i < 7; ++i) a[i] = to_number(parts[i]);
    return a;
}

// Returns the trimmed value only when it equals an option exactly; otherwise the message lists
// every option, e.g. "expected one of gaussian, moffat: Moffat".
std::string one_of(const std::string& v, std::initializer_list<const char*> options) {
    std::string t = trim(v);
    for (const char* o : options)
        if (t == o) return t;
    std::string list;
    for (const char* o : options) list += std::string(list.empty() ? "" : ", ") + o;
    throw std::runtime_error("expected one of " + list + ": " + t);
}

MoverSpec to_mover(const std::string& v, size_t count) {
    MoverSpec m;
    // count is the number of movers already parsed, so unnamed movers become mover1, mover2 and so
    // on.
    m.name = "mover" + std::to_string(count + 1);
    // Values are single blank-free tokens, so a sexagesimal position must use colons, as "ra
    // 12:30:00"; a repeated key keeps its last value.
    std::vector<std::string> tok = split_blanks(v);
    if (tok.size() % 2 != 0) throw std::runtime_error("mover: tokens must come in key value pairs");
    bool has_x = false, has_y = false, has_ra = false, has_dec = false;
    for (size_t i = 0; i < tok.size(); i += 2) {
        const std::string& k = tok[i];
        const std::string& val = tok[i + 1];
        if (k == "name") m.name = val;
        else if (k == "mag") m.mag = to_number(val);
        else if (k == "rate") m.rate = to_number(val);
        else if (k == "pa") m.pa = to_number(val);
        else if (k == "x") { m.fx = to_number(val); has_x = true; }
        else if (k == "y") { m.fy = to_number(val); has_y = true; }
        else if (k == "ra") { m.ra = to_angle(val, false); has_ra = true; }
        else if (k == "dec") { m.dec = to_angle(val, false); has_dec = true; }
        else if (k == "orbit") m.orbit_distance = to_number(val);
        else throw std::runtime_error("mover: unknown key " + k);
    }
    // The checks run after every pair is read, so key order on the line does not matter; a mover
    // with neither ra/dec nor x/y keeps the default fractions and use_sky false.
    if (has_ra != has_dec) throw std::runtime_error("mover: ra and dec go together");
    if (has_ra && (has_x || has_y)) throw std::runtime_error("mover: give x, y or ra, dec");
    m.use_sky = has_ra;
    if (m.rate < 0) throw std::runtime_error("mover: rate must not be negative");
    if (m.orbit_distance < 0) throw std::runtime_error("mover: orbit distance must be positive");
    // The 1-to-7-character limit applies only when orbit_distance is positive.
    if (m.orbit_distance > 0 && (m.name.empty() || m.name.size() > 7))
        throw std::runtime_error("mover: an orbit mover's name must have 1 to 7 characters");
    return m;
}

// Runs once after the whole text is parsed, so limits that tie fields together, such as
// star_faint_mag above star_bright_mag, see the final values whatever order the lines came in.
void check(const Scenario& s) {
    auto need = [](bool ok, const char* what) {
        if (!ok) throw std::runtime_error(what);
    };
    need(s.width >= 8 && s.width <= 65535 && s.height >= 8 && s.height <= 65535,
         "width and height must be 8...65535");
    need(s.dec >= -90 && s.dec <= 90, "dec must be within -90...90");
    need(s.focal_length_mm > 0 && s.pixel_um > 0 && s.pixel_height_um >= 0, "optics must be positive");
    need(s.frames >= 1 && s.frames <= 1000, "frames must be 1...1000");
    need(s.exposure_s > 0 && s.interval_s >= 0, "exposure_s must be positive");
    need(s.fwhm_arcsec > 0, "fwhm_arcsec must be positive");
    need(s.moffat_beta > 1.0, "moffat_beta must exceed 1");
    need(s.gain > 0 && s.read_noise_e >= 0, "gain must be positive");
    need(s.saturation_adu > 0 && s.saturation_adu <= 65535, "saturation_adu must be 1...65535");
    need(s.hot_pixels >= 0 && s.cosmic_rays >= 0 && s.bright_stars >= 0 && s.bright_stars <= 100000,
         "counts must not be negative");
    need(s.star_density >= 0 && s.star_faint_mag > s.star_bright_mag, "star magnitudes or density");
    need(s.catalog_error_scale >= 0 && s.pm_sigma_mas >= 0, "catalogue errors must not be negative");
    need(s.bitpix == 8 || s.bitpix == 16 || s.bitpix == 32 || s.bitpix == -32 || s.bitpix == -64,
         "bitpix must be 8, 16, 32, -32 or -64");
    // The product is formed in double because 65535 × 65535 would overflow int; 20000 × 20000 =
    // 4e8 still passes.
    need(s.width * static_cast<double>(s.height) <= 4.0e8, "image too large");
    detail::parse_iso_ms(s.date);  // throws on a bad date
    // An empty file_prefix passes the character test; name and catalog_file are then required
    // non-empty, and since '/' is not allowed, rejecting ".." leaves them as bare names.
    for (const std::string& n : {s.name, s.file_prefix, s.catalog_file})
        for (char c : n)
            need(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.',
                 "name, file_prefix and catalog_file may hold letters, digits, '_', '-' and '.'");
    need(!s.name.empty() && !s.catalog_file.empty() && s.catalog_file.find("..") == std::string::npos &&
             s.name.find("..") == std::string::npos,
         "name and catalog_file must be plain file names");
}

}  // namespace

// pixel_um × 1e-3 is millimetres, so dividing by the focal length in millimetres gives the pixel's
// angle in radians before the constant scales it.
double Scenario::scale_x() const { return pixel_um * 1e-3 / focal_length_mm * kArcsecPerRadianTo3Places; }
double Scenario::scale_y() const {
    // A pixel_height_um of 0, the default, means square pixels.
    return (pixel_height_um > 0 ? pixel_height_um : pixel_um) * 1e-3 / focal_length_mm * kArcsecPerRadianTo3Places;
}
// Uses the mean of the two scales; with square pixels this is fwhm_arcsec / scale_x.
double Scenario::fwhm_px() const { return fwhm_arcsec / (0.5 * (scale_x() + scale_y())); }

Scenario parse_scenario(const std::string& text) {
    Scenario s;
    using Setter = std::function<void(const std::string&)>;
    // Each helper returns a setter bound by reference to a field of s, which lives until the
    // return, so the map's entries stay valid for the whole parse.
    auto num = [](double& d) { return Setter([&d](const std::string& v) { d = to_number(v); }); };
    auto integer = [](int& i) { return Setter([&i](const std::string& v) { i = to_int(v); }); };
    auto flag = [](bool& b) { return Setter([&b](const std::string& v) { b = to_bool(v); }); };
    auto txt = [](std::string& t) { return Setter([&t](const std::string& v) { t = v; }); };
    std::map<std::string, Setter> keys = {
        {"name", txt(s.name)},
        {"seed", [&](const std::string& v) {
             std::string t = trim(v);
             char* end = nullptr;
             errno = 0;
             unsigned long long u = std::strtoull(t.c_str(), &end, 10);
             // strtoull accepts a leading '-' and wraps it round, so the explicit '-' test is what
             // rejects "-1"; "+5" is accepted.
             if (t.empty() || *end != '\0' || errno == ERANGE || t[0] == '-')
                 throw std::runtime_error("seed must be an unsigned integer");
             s.seed = u;
         }},
        {"title", txt(s.title)},
        {"width", integer(s.width)},
        {"height", integer(s.height)},
        {"ra", [&](const std::string& v) { s.ra = to_angle(v, true); }},
        {"dec", [&](const std::string& v) { s.dec = to_angle(v, false); }},
        {"focal_length_mm", num(s.focal_length_mm)},
        {"pixel_um", num(s.pixel_um)},
        {"pixel_height_um", num(s.pixel_height_um)},
        {"aperture_m", num(s.aperture_m)},
        {"telescope", txt(s.telescope)},
        {"rotation_deg", num(s.rotation_deg)},
        {"mirror", flag(s.mirror)},
        {"distortion_k3", num(s.distortion_k3)},
        {"distortion_x", [&](const std::string& v) { s.distortion_x = to_coeffs(v); }},
        {"distortion_y", [&](const std::string& v) { s.distortion_y = to_coeffs(v); }},
        {"pointing_jitter_arcsec", num(s.pointing_jitter_arcsec)},
        {"pointing_drift_arcsec", [&](const std::string& v) {
             // Exactly two blank-separated numbers; "1,2" is one token and fails.
             std::vector<std::string> p = split_blanks(v);
             if (p.size() != 2) throw std::runtime_error("two numbers are needed");
             s.pointing_drift_xi = to_number(p[0]);
             s.pointing_drift_eta = to_number(p[1]);
         }},
        {"date", txt(s.date)},
        {"frames", integer(s.frames)},
        {"exposure_s", num(s.exposure_s)},
        {"interval_s", num(s.interval_s)},
        {"header_time", [&](const std::string& v) { s.header_time = one_of(v, {"start", "middle", "end"}); }},
        {"time_keywords", [&](const std::string& v) {
             s.time_keywords = one_of(v, {"date-obs", "date-time-obs", "mjd-obs", "none"});
         }},
        {"psf", [&](const std::string& v) { s.psf = one_of(v, {"gaussian", "moffat"}); }},
        {"fwhm_arcsec", num(s.fwhm_arcsec)},
        {"moffat_beta", num(s.moffat_beta)},
        {"sky_adu", num(s.sky_adu)},
        {"sky_gradient_x", num(s.sky_gradient_x)},
        {"sky_gradient_y", num(s.sky_gradient_y)},
        {"bias_adu", num(s.bias_adu)},
        {"gain", num(s.gain)},
        {"read_noise_e", num(s.read_noise_e)},
        {"noise", flag(s.noise)},
        {"saturation_adu", num(s.saturation_adu)},
        {"zero_point", num(s.zero_point)},
        {"color_term", num(s.color_term)},
        {"hot_pixels", integer(s.hot_pixels)},
        {"cosmic_rays", integer(s.cosmic_rays)},
        {"star_density", num(s.star_density)},
        {"star_bright_mag", num(s.star_bright_mag)},
        {"star_faint_mag", num(s.star_faint_mag)},
        {"mag_slope", num(s.mag_slope)},
        {"bright_stars", integer(s.bright_stars)},
        {"catalog_faint_mag", num(s.catalog_faint_mag)},
        {"catalog_margin_arcmin", num(s.catalog_margin_arcmin)},
        {"catalog_error_scale", num(s.catalog_error_scale)},
        {"pm_sigma_mas", num(s.pm_sigma_mas)},
        {"high_pm_fraction", num(s.high_pm_fraction)},
        {"ruwe_fraction", num(s.ruwe_fraction)},
        {"no_pm_fraction", num(s.no_pm_fraction)},
        {"mover", [&](const std::string& v) { s.movers.push_back(to_mover(v, s.movers.size())); }},
        {"bitpix", integer(s.bitpix)},
        {"bzero", num(s.bzero)},
        {"pointing_hint", [&](const std::string& v) { s.pointing_hint = one_of(v, {"objct", "crval", "none"}); }},
        {"header_gain", flag(s.header_gain)},
        {"header_optics", flag(s.header_optics)},
        {"file_prefix", txt(s.file_prefix)},
        {"file_extension", [&](const std::string& v) { s.file_extension = one_of(v, {"fits", "fit", "fts"}); }},
        {"catalog_file", txt(s.catalog_file)},
        {"keep_model", flag(s.keep_model)},
    };

    // A key given twice keeps its last value, except mover, which appends one mover per line.
    std::istringstream in(text);
    std::string line;
    // Counts every line, blank and comment lines included, so messages match the line in an
    // editor.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Only a '#' preceded by a blank starts a trailing comment, so "title = Field#3" keeps its
        // '#'; lines starting with '#' are dropped below.
        size_t hash = line.find(" #");
        if (hash != std::string::npos) line.erase(hash);
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("scenario line " + std::to_string(number) + ": expected key = value");
        std::string key = trim(t.substr(0, eq));
        // Both sides are trimmed, so text values lose outer blanks but keep inner ones, as in a
        // title.
        std::string value = trim(t.substr(eq + 1));
        auto it = keys.find(key);
        if (it == keys.end())
            throw std::runtime_error("scenario line " + std::to_string(number) + ": unknown key " + key);
        // Only a setter's own error is wrapped here; the missing '=' and unknown-key errors above
        // already name the line.
        try {
            it->second(value);
        } catch (const std::exception& e) {
            throw std::runtime_error("scenario line " + std::to_string(number) + " (" + key + "): " + e.what());
        }
    }
    // Defaults that no line overrides are checked too.
    check(s);
    return s;
}

Scenario load_scenario(const std::string& path) {
    // Binary mode keeps '\r' in CRLF files, which trim later removes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_scenario(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

std::string scenario_path(const std::string& name) {
    // The directory comes from the ORVANE_SIM_SCENARIO_DIR macro, so "ordinary" becomes
    // "<dir>/ordinary.scn"; the name itself is not checked.
    return std::string(ORVANE_SIM_SCENARIO_DIR) + "/" + name + ".scn";
}

std::vector<std::string> ci_scenarios() {
    // Eight names, each meant to be passed to scenario_path.
    return {"ordinary", "rotated_mirrored", "distorted", "sparse", "crowded", "noisy_saturated",
            "fast_mover", "faint_mover"};
}

}  // namespace orvane::sim
