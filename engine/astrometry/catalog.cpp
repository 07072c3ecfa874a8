#include "catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "session/c_numbers.h"
#include "session/constants.h"

namespace orvane {

namespace {

// Lines longer than this are cut: no catalogue row comes near it, and a file
// without line breaks must not be held in memory whole.
constexpr size_t kMaxLine = 1 << 20;
// Column descriptions kept while looking for a fixed-width ruler.
constexpr size_t kMaxNames = 4096;

// Reads a file line by line through a fixed buffer, dropping the trailing CR.
class LineReader {
public:
    explicit LineReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
    ~LineReader() {
        if (f_) std::fclose(f_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool ok() const { return f_ != nullptr; }

    bool next(std::string& line) {
        line.clear();
        if (!f_) return false;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                len_ = std::fread(buf_.get(), 1, kBuf, f_);
                pos_ = 0;
                if (len_ == 0) break;
            }
            any = true;
            const char* start = buf_.get() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
            if (line.size() < kMaxLine) line.append(start, std::min(n, kMaxLine - line.size()));
            pos_ += n;
            if (nl) {
                ++pos_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return any;
    }

private:
    static constexpr size_t kBuf = 1 << 16;
    std::FILE* f_;
    std::unique_ptr<char[]> buf_{new char[kBuf]};
    size_t pos_ = 0;
    size_t len_ = 0;
};

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_trim_char(s[b])) ++b;
    while (e > b && is_trim_char(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Reads one floating-point number at the start of [p, end) the way the C library's
// scanners do (optional sign, decimal or exponent form), independent of the locale.
// Returns the end of the number, or p when there is none.
const char* read_double(const char* p, const char* end, double& out) {
    const char* q = p;
    if (q < end && *q == '+') {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) return p;
    }
    double v = 0;
    auto r = std::from_chars(q, end, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Parsed but out of range: keep the text's extent, the value is unusable.
        out = std::numeric_limits<double>::quiet_NaN();
        return r.ptr;
    }
    if (r.ec != std::errc() || r.ptr == q) return p;
    out = v;
    return r.ptr;
}

// A cell as a number: the whole trimmed cell must be one finite number, else NaN.
double cell_number(std::string_view cell) {
    cell = trim(cell);
    if (cell.empty()) return kNaN;
    double v = kNaN;
    const char* e = read_double(cell.data(), cell.data() + cell.size(), v);
    if (e != cell.data() + cell.size() || !std::isfinite(v)) return kNaN;
    return v;
}

// The index of the first name of the list found among the columns, or -1.
int find_column(const std::vector<std::string>& names, std::initializer_list<const char*> alts) {
    for (const char* a : alts) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == a) return static_cast<int>(i);
    }
    return -1;
}

struct ColumnPlan {
    int ra = -1, dec = -1, pmra = -1, pmde = -1, mag = -1;
    int bp = -1, rp = -1;
    int era = -1, ede = -1, epmra = -1, epmde = -1, ruwe = -1;
    double catalog_epoch = 2000.0;

    explicit ColumnPlan(const std::vector<std::string>& names) {
        ra = find_column(names, {"RAJ2000", "_RAJ2000", "RA_ICRS", "RAdeg"});
        dec = find_column(names, {"DEJ2000", "_DEJ2000", "DE_ICRS", "DEdeg"});
        pmra = find_column(names, {"pmRA"});
        pmde = find_column(names, {"pmDE"});
        mag = find_column(names, {"RPmag", "rmag", "r'mag", "r1mag", "R1mag", "Rmag"});
        bp = find_column(names, {"BPmag"});
        rp = find_column(names, {"RPmag"});
        era = find_column(names, {"e_RA_ICRS", "e_RAJ2000", "ra_error"});
        ede = find_column(names, {"e_DE_ICRS", "e_DEJ2000", "dec_error"});
        epmra = find_column(names, {"e_pmRA", "pmra_error"});
        epmde = find_column(names, {"e_pmDE", "pmdec_error"});
        ruwe = find_column(names, {"RUWE", "ruwe"});
        if (find_column(names, {"RAJ2000", "_RAJ2000"}) >= 0)
            catalog_epoch = 2000.0;
        else if (find_column(names, {"RA_ICRS"}) >= 0)
            catalog_epoch = 2015.5;
        else
            catalog_epoch = 2000.0;
    }
    bool has_err() const { return era >= 0 && ede >= 0; }
    bool has_color() const { return bp >= 0 && rp >= 0; }
    bool usable() const { return ra >= 0 && mag >= 0; }
};

// Kept rows as parallel arrays, before ordering.
struct Rows {
    std::vector<double> ra, dec, mag, err, color;
};

// Turns the cells of one data row into a star, appending it when it survives.
template <class CellFn>
void take_row(const ColumnPlan& plan, CellFn&& cell, double epoch, double faint_mag,
              double max_ruwe, Rows& rows) {
    auto num = [&](int col) { return col < 0 ? kNaN : cell_number(cell(col)); };
    const double ra_cat = num(plan.ra);
    const double mag = num(plan.mag);
    if (!std::isfinite(ra_cat) || !std::isfinite(mag) || !(mag <= faint_mag)) return;
    const double dec_cat = num(plan.dec);
    if (!std::isfinite(dec_cat)) return;

    if (max_ruwe > 0 && plan.ruwe >= 0) {
        const double ruwe = num(plan.ruwe);
        if (std::isfinite(ruwe) && ruwe > max_ruwe) return;
    }

    const double dt = std::isfinite(epoch) ? epoch - plan.catalog_epoch : 0.0;
    double pmra = num(plan.pmra), pmde = num(plan.pmde);
    if (!std::isfinite(pmra)) pmra = 0;
    if (!std::isfinite(pmde)) pmde = 0;
    const double dec = dec_cat + pmde * dt / 3600000.0;
    const double ra = ra_cat + pmra * dt / 3600000.0 / std::cos(dec * kPi / 180.0);
    if (!std::isfinite(ra) || !std::isfinite(dec)) return;

    double err = kNaN;
    if (plan.has_err()) {
        const double ea = num(plan.era), ed = num(plan.ede);
        if (std::isfinite(ea) && std::isfinite(ed)) {
            const double t = std::isfinite(epoch) ? epoch - 2016.0 : 0.0;
            double s = ea * ea + ed * ed;
            const double epa = num(plan.epmra), epd = num(plan.epmde);
            if (std::isfinite(epa)) s += epa * epa * t * t;
            if (std::isfinite(epd)) s += epd * epd * t * t;
            err = std::sqrt(0.5 * s) / 1000.0;
        }
    }
    double color = kNaN;
    if (plan.has_color()) color = num(plan.bp) - num(plan.rp);

    rows.ra.push_back(ra);
    rows.dec.push_back(dec);
    rows.mag.push_back(mag);
    if (plan.has_err()) rows.err.push_back(err);
    if (plan.has_color()) rows.color.push_back(color);
}

// Orders the rows by magnitude, brightest first, equal magnitudes in file order.
RefCatalog order_rows(Rows&& rows) {
    const size_t n = rows.mag.size();
    std::vector<std::pair<double, uint32_t>> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = {rows.mag[i], static_cast<uint32_t>(i)};
    std::sort(keys.begin(), keys.end());  // index breaks ties: stable
    auto permute = [&](std::vector<double>& v) {
        if (v.size() != n) {
            v.clear();
            return std::vector<double>();
        }
        std::vector<double> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = v[keys[i].second];
        std::vector<double>().swap(v);
        return out;
    };
    RefCatalog cat;
    cat.ra = permute(rows.ra);
    cat.dec = permute(rows.dec);
    cat.mag = permute(rows.mag);
    cat.err = permute(rows.err);
    cat.color = permute(rows.color);
    return cat;
}

// A column ruler: starts with '-', only '-' and blanks, at least two runs of '-'.
bool is_ruler(const std::string& line) {
    if (line.empty() || line[0] != '-') return false;
    int runs = 0;
    char prev = ' ';
    for (char c : line) {
        if (c != '-' && c != ' ') return false;
        if (c == '-' && prev != '-') ++runs;
        prev = c;
    }
    return runs >= 2;
}

// Cells of a separated line (tabs, or the semicolons of VizieR's ";"-separated files).
void split_cells(const std::string& line, char separator, std::vector<std::string_view>& cells) {
    cells.clear();
    std::string_view s(line);
    size_t start = 0;
    for (;;) {
        size_t t = s.find(separator, start);
        if (t == std::string_view::npos) {
            cells.push_back(s.substr(start));
            break;
        }
        cells.push_back(s.substr(start, t - start));
        start = t + 1;
    }
}

}  // namespace

RefCatalog read_catalog(const std::string& path, double epoch, double faint_mag, double max_ruwe) {
    LineReader in(path);
    if (!in.ok()) return {};

    // The file is read once. Until a column ruler turns up it is taken as
    // tab-separated; a ruler switches to the fixed-width layout, and every row taken
    // before it (there are none in a real fixed-width file) is dropped.
    Rows rows;
    std::string line;
    std::vector<std::string> names_above;  // fixed-width column names seen so far

    std::vector<std::string_view> cells;
    int stage = 0;  // tab-separated: 0 header, 1 units, 2 dashes, 3 data
    char separator = '\t';
    std::unique_ptr<ColumnPlan> plan;

    while (in.next(line)) {
        if (is_ruler(line)) {
            std::vector<std::pair<size_t, size_t>> cols;
            for (size_t i = 0; i < line.size();) {
                if (line[i] == '-') {
                    size_t j = i;
                    while (j < line.size() && line[j] == '-') ++j;
                    cols.emplace_back(i, j - i);
                    i = j;
                } else {
                    ++i;
                }
            }
            rows = Rows();
            const ColumnPlan fplan(names_above);
            if (!fplan.usable()) return {};
            while (in.next(line)) {
                if (line.empty() || line[0] == '#') continue;
                auto cell = [&](int col) -> std::string_view {
                    if (col >= static_cast<int>(cols.size())) return {};
                    auto [start, len] = cols[static_cast<size_t>(col)];
                    if (start >= line.size()) return {};
                    return std::string_view(line).substr(start, len);
                };
                take_row(fplan, cell, epoch, faint_mag, max_ruwe, rows);
            }
            return order_rows(std::move(rows));
        }
        if (line.size() > 5 && line.compare(0, 4, "    ") == 0 && line[4] != ' ' &&
            line.find(" (") != std::string::npos) {
            const size_t e = line.find(' ', 4);
            if (names_above.size() < kMaxNames) names_above.push_back(line.substr(4, e - 4));
        }

        if (line.empty() || line[0] == '#') continue;
        if (stage == 0) {
            // A header line without tabs but with semicolons: a ";"-separated file.
            separator = line.find('\t') == std::string::npos && line.find(';') != std::string::npos
                            ? ';'
                            : '\t';
            split_cells(line, separator, cells);
            std::vector<std::string> names;
            for (auto c : cells) names.emplace_back(trim(c));
            plan = std::make_unique<ColumnPlan>(names);
            stage = 1;
            continue;
        }
        if (stage < 3) {
            ++stage;
            continue;
        }
        // Later dash lines (the rulers of further tables) are skipped; a row whose first
        // cell is a negative number is data.
        const bool negative_number =
            line.size() > 1 && ((line[1] >= '0' && line[1] <= '9') || line[1] == '.');
        if ((line[0] == '-' && !negative_number) || !plan->usable()) continue;
        split_cells(line, separator, cells);
        auto cell = [&](int col) -> std::string_view {
            if (col >= static_cast<int>(cells.size())) return {};
            return cells[static_cast<size_t>(col)];
        };
        take_row(*plan, cell, epoch, faint_mag, max_ruwe, rows);
    }
    return order_rows(std::move(rows));
}

RefCatalog without_bright_stars(const RefCatalog& stars, double bright_mag) {
    const bool err = stars.has_err(), color = stars.has_color();
    RefCatalog out;
    for (size_t i = 0; i < stars.size(); ++i) {
        if (!(stars.mag[i] >= bright_mag)) continue;
        out.ra.push_back(stars.ra[i]);
        out.dec.push_back(stars.dec[i]);
        out.mag.push_back(stars.mag[i]);
        if (err) out.err.push_back(stars.err[i]);
        if (color) out.color.push_back(stars.color[i]);
    }
    return out;
}

std::string catalog_query_path(const std::string& host, int kind, double ra, double dec,
                               double box_arcmin, double faint_mag) {
    const char* source = nullptr;
    const char* columns = nullptr;
    const char* magcol = nullptr;
    switch (kind) {
        case kCatalogUcac4:
            source = "I/322A/out";
            columns = "RAJ2000,DEJ2000,pmRA,pmDE,rmag";
            magcol = "rmag";
            break;
        case kCatalogCmc15:
            source = "I/327/cmc15";
            columns = "RAJ2000,DEJ2000,r%27mag";
            magcol = "r%27mag";
            break;
        case kCatalogPpmxl:
            source = "I/317/sample";
            columns = "RAJ2000,DEJ2000,pmRA,pmDE,r1mag";
            magcol = "r1mag";
            break;
        case kCatalogGaiaDr3: {
            char buf[512];
            snprintf_c(buf, sizeof buf,
                          "https://%s/viz-bin/asu-tsv?-source=I/355/gaiadr3&-c=%.6f%%20%+.6f&-out=RAJ2000,"
                          "DEJ2000,pmRA,pmDE,Gmag,BPmag,RPmag,Plx,e_RA_ICRS,e_DE_ICRS,e_pmRA,"
                          "e_pmDE,RUWE&-out.max=20000&-oc.form=d&RPmag=%%3C%.1f&-c.geom=b&-c.r=%."
                          "1f&-c.u=arcmin",
                          host.c_str(), ra, dec, faint_mag + 0.1, box_arcmin);
            return buf;
        }
        case kCatalogAtlasRefcat2:
            source = "J/ApJ/867/105/refcat2";
            columns = "RA_ICRS,DE_ICRS,pmRA,pmDE,rmag";
            magcol = "rmag";
            break;
        default:
            return "";
    }
    char buf[640];
    snprintf_c(buf, sizeof buf,
                  "https://%s/viz-bin/asu-tsv?-source=%s&-c=%.6f%%20%+.6f&-out=%s&-out.max=20000&-oc.form=d&%"
                  "s=%%3C%.1f&-c.geom=b&-c.r=%.1f&-c.u=arcmin",
                  host.c_str(), source, ra, dec, columns, magcol, faint_mag + 0.1, box_arcmin);
    return buf;
}

namespace {

// Up to three numbers as "%lf %lf %lf" reads them; returns how many were read.
int scan_three(const char* text, double v[3]) {
    if (!text) return 0;
    const char* p = text;
    const char* end = text + std::strlen(text);
    int n = 0;
    while (n < 3) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' ||
                           *p == '\f'))
            ++p;
        double x = 0;
        const char* q = read_double(p, end, x);
        if (q == p) break;
        v[n++] = x;
        p = q;
    }
    return n;
}

double parse_field_value(const char* text, bool hours) {
    double v[3] = {0, 0, 0};
    const int n = scan_three(text, v);
    if (n < 2) return n == 1 ? v[0] : 0.0;
    const double sign = std::strchr(text, '-') ? -1.0 : 1.0;
    const double value = (std::fabs(v[0]) + v[1] / 60.0 + v[2] / 3600.0) * sign;
    return hours ? value * 15.0 : value;
}

}  // namespace

double parse_field_dec(const char* text) { return parse_field_value(text, false); }
double parse_field_ra(const char* text) { return parse_field_value(text, true); }

}  // namespace orvane
