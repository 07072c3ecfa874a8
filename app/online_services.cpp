// Requests to and answers from SkyBoT, VizieR, SIMBAD and Sesame.
#include "online_services.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "net/hosts.h"
#include "net/http.h"
#include "seams.h"

namespace orvane_app {

namespace {

// 0 means no cap; only set_service_time_limit_for_tests changes it.
std::atomic<int> g_time_cap{0};

int time_limit(int seconds) {
    const int cap = g_time_cap.load();
    // Cap 5 with 25 requested gives 5; cap 30 with 25 requested gives 25.
    return cap > 0 && cap < seconds ? cap : seconds;
}

// Built anew for each request, with quitting pointing at the app's own flag.
orvane::net::NetContext net_context() {
    orvane::net::NetContext ctx;
    ctx.user_dir = user_dir();
    ctx.quitting = &g_app.quitting;
    return ctx;
}

bool fetch(const std::string& url, std::string& body, const std::atomic<bool>* cancel,
           int max_time_s, int attempts) {
    // The minimum size of 1 byte makes an empty answer count as a failure.
    return orvane::net::http_get(net_context(), url, body, cancel, time_limit(max_time_s), attempts, 1);
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

// Always returns at least one field: "a||b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(sep, start);
        out.push_back(trim(line.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::vector<std::string> lines_of(const std::string& body) {
    std::vector<std::string> out = split(body, '\n');
    for (auto& l : out)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return out;
}

// The whole field as a finite number.
bool number_of(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // "12.5" passes; "12.5x" fails on leftover text, "1e999" fails on ERANGE, and "nan" parses but
    // is not finite.
    return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

bool made_of(const std::string& text, const std::string& allowed) {
    // Empty text is never "made of" anything.
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

void set_service_time_limit_for_tests(int seconds) { g_time_cap = seconds; }

// ------------------------------------------------------------------ SkyBoT

std::vector<KnownObject> parse_skybot_answer(const std::string& body) {
    std::vector<KnownObject> out;
    size_t columns = 0;  // from the "# Num | Name | ..." header, when there is one
    for (const std::string& line : lines_of(body)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            // Only a comment line containing both "Num" and '|' counts as the header; its field
            // count becomes columns.
            if (line.find("Num") != std::string::npos && line.find('|') != std::string::npos)
                columns = split(line, '|').size();
            continue;
        }
        if (line.find('|') == std::string::npos) continue;
        std::vector<std::string> f = split(line, '|');
        // With 9 columns and a 10-field row, extra is 1: f[1] and f[2] are joined with "|" and
        // f[2] is erased.
        if (columns >= 8 && f.size() > columns) {
            // The name held "|": join its pieces again.
            const size_t extra = f.size() - columns;
            std::string name = f[1];
            for (size_t i = 2; i <= 1 + extra; ++i) name += "|" + f[i];
            f.erase(f.begin() + 2, f.begin() + 2 + static_cast<long>(extra));
            f[1] = name;
        }
        // Rows with fewer than 8 fields are dropped.
        if (f.size() < 8) continue;
        KnownObject k;
        // A row is dropped when field 5 (magnitude) or field 7 (separation) is not a whole number.
        if (!number_of(f[5], k.vmag) || !number_of(f[7], k.separation)) continue;
        // A "-" in the number column means the object has no number.
        k.number = f[0] == "-" ? "" : f[0];
        k.name = f[1];
        // RA is given in hours and is stored in degrees, e.g. 10h becomes 150°.
        k.ra = parse_sexagesimal(f[2]) * 15.0;
        k.dec = parse_sexagesimal(f[3]);
        k.cls = f[4];
        out.push_back(k);
    }
    // Nearest first; stable sorting keeps the server's order among equal separations.
    std::stable_sort(out.begin(), out.end(), [](const KnownObject& a, const KnownObject& b) {
        return a.separation < b.separation;
    });
    return out;
}

std::string skybot_observer(const std::string& mpc_code) {
    // An empty code or "XXX" becomes observer "500".
    return mpc_code.empty() || mpc_code == "XXX" ? "500" : mpc_code;
}

std::string skybot_url(double jd, double ra, double dec, double radius_deg, const std::string& observer) {
    char query[200];
    std::snprintf(query, sizeof query, "?-ep=%.6f&-ra=%.6f&-dec=%.6f&-rd=%.5f&-mime=text&-output=object",
                  jd, ra, dec, radius_deg);
    return "https://" + orvane::net::skybot_host() + "/webservices/skybot/api/conesearch.php" + query +
           "&-observer=" + orvane::net::url_encode(skybot_observer(observer)) + "&-objFilter=110&-from=Orvane";
}

bool skybot_cone(double jd, double ra, double dec, double radius_deg, const std::string& observer,
                 std::vector<KnownObject>& out, std::atomic<bool>* cancel) {
    // Cleared first, so a failed fetch leaves no stale objects.
    out.clear();
    std::string body;
    if (!fetch(skybot_url(jd, ra, dec, radius_deg, observer), body, cancel, 25, 2)) return false;
    out = parse_skybot_answer(body);
    // Returns true whenever the fetch succeeded, even if no rows parsed.
    return true;
}

// ------------------------------------------------------------------ VizieR

std::vector<TextRow> parse_vizier_rows(const std::string& body) {
    std::vector<TextRow> rows;
    // Counts non-comment lines until the three header lines have been passed.
    int header = 0;
    for (const std::string& line : lines_of(body)) {
        if (line.empty() || line[0] == '#') continue;
        if (header < 3) {
            // names, units, then a line of dashes: anything else is not a table
            if (++header == 3 && !made_of(line, "- \t")) return {};
            continue;
        }
        // Every data row is split on tabs and each field trimmed.
        rows.push_back(split(line, '\t'));
    }
    return rows;
}

std::string vizier_cone_url(const std::string& source, const std::string& columns, double ra,
                            double dec, double radius_arcsec) {
    char query[512];
    // A positive Dec gets an encoded '+', so ra 10.5, dec 41.2 gives
    // "-c=10.500000%20%2B41.200000"; a negative Dec carries its own '-'. source and columns are
    // inserted as given.
    std::snprintf(query, sizeof query, "?-source=%s&-c=%.6f%%20%s%.6f&-c.rs=%.1f&-out=%s&-oc.form=d&-sort=_r",
                  source.c_str(), ra, dec >= 0 ? "%2B" : "", dec, radius_arcsec, columns.c_str());
    // Uses only the first mirror; this lookup does not fall back to the other mirrors.
    return "https://" + orvane::net::vizier_mirrors().front() + "/viz-bin/asu-tsv" + query;
}

void vizier_cone(const std::string& source, const std::string& columns, double ra, double dec,
                 double radius_arcsec, std::vector<TextRow>& rows, bool& answered,
                 const std::atomic<bool>* cancel) {
    std::string body;
    // answered reports that the fetch succeeded, even when the body held no table.
    answered = fetch(vizier_cone_url(source, columns, ra, dec, radius_arcsec), body, cancel, 15, 1);
    rows = answered ? parse_vizier_rows(body) : std::vector<TextRow>{};
}

// ------------------------------------------------------------------ SIMBAD

std::vector<TextRow> parse_csv_rows(const std::string& body, const std::string& first_column) {
    std::vector<TextRow> rows;
    std::vector<std::string> lines = lines_of(body);
    // The header must start with first_column, otherwise no rows are returned.
    if (lines.empty() || lines[0].compare(0, first_column.size(), first_column) != 0) return rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        TextRow row;
        std::string field;
        bool quoted = false;
        for (size_t p = 0; p < line.size(); ++p) {
            const char c = line[p];
            if (quoted) {
                // Inside quotes a doubled quote stands for one literal quote.
                if (c == '"' && p + 1 < line.size() && line[p + 1] == '"') {
                    field += '"';
                    ++p;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    field += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                row.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        // The last field is added after the loop, so a trailing comma gives an empty final field.
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

std::string simbad_near_url(double ra, double dec) {
    char adql[400];
    // Returns the two nearest objects within 0.00167° (about 6″), with the distance d in
    // arcseconds.
    std::snprintf(adql, sizeof adql,
                  "SELECT TOP 2 main_id, otype, DISTANCE(POINT('ICRS',ra,dec),POINT('ICRS',%.6f,%.6f))*3600 "
                  "AS d FROM basic WHERE CONTAINS(POINT('ICRS',ra,dec),CIRCLE('ICRS',%.6f,%.6f,0.00167))=1 "
                  "ORDER BY d",
                  ra, dec, ra, dec);
    // The whole ADQL text is percent-encoded into the QUERY parameter.
    return "https://" + orvane::net::tap_host() +
           "/simbad/sim-tap/sync?REQUEST=doQuery&LANG=ADQL&FORMAT=csv&QUERY=" + orvane::net::url_encode(adql);
}

void simbad_near(double ra, double dec, std::vector<TextRow>& rows, bool& answered,
                 const std::atomic<bool>* cancel) {
    std::string body;
    answered = fetch(simbad_near_url(ra, dec), body, cancel, 15, 1);
    rows = answered ? parse_csv_rows(body, "main_id") : std::vector<TextRow>{};
}

// ------------------------------------------------------------------ Sesame

bool parse_sesame_answer(const std::string& body, double& ra, double& dec) {
    // The coordinates follow the first "%J " marker as two numbers in degrees.
    const size_t at = body.find("%J ");
    if (at == std::string::npos) return false;
    double a = 0, d = 0;
    if (std::sscanf(body.c_str() + at + 3, "%lf %lf", &a, &d) != 2) return false;
    // Accepts RA in [0, 360) and Dec in [-90, 90] only.
    if (!std::isfinite(a) || !std::isfinite(d) || a < 0 || a >= 360 || d < -90 || d > 90) return false;
    ra = a;
    dec = d;
    return true;
}

std::vector<std::string> sesame_urls(const std::string& name) {
    const std::string q = orvane::net::url_encode(name);
    // The first VizieR mirror is tried first, then the Sesame host.
    return {"https://" + orvane::net::vizier_mirrors().front() + "/viz-bin/nph-sesame/-oI/A?" + q,
            "https://" + orvane::net::sesame_host() + "/cgi-bin/nph-sesame/-oI/A?" + q};
}

bool resolve_name(const std::string& name, double& ra, double& dec, bool& answered,
                  const std::atomic<bool>* cancel) {
    answered = false;
    for (const std::string& url : sesame_urls(name)) {
        std::string body;
        // A failed fetch moves on to the next address; answered becomes true as soon as any
        // address replies.
        if (!fetch(url, body, cancel, 20, 1)) continue;
        answered = true;
        // A reply without usable coordinates still lets the next address be tried.
        if (parse_sesame_answer(body, ra, dec)) return true;
    }
    return false;
}

}  // namespace orvane_app
