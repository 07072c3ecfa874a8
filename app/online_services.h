// The web services that name things: SkyBoT (solar-system bodies at a place and time), two
// VizieR tables, the SIMBAD object database through its TAP interface, and the Sesame name
// resolver. Each request goes through http_get (HTTPS only, no shell); each answer is read by a
// parser of its own that takes nothing it does not recognise.
//
// Window-free (orvane_app_core); called from the worker and from detached background threads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app_state.h"

namespace orvane_app {

using TextRow = std::vector<std::string>;

// --- answers (pure functions, no network)

// The -mime=text answer of a SkyBoT cone search: one object per line with at least 8 fields
// split at "|" (number or "-", name, RA h m s, Dec d m s, class, V, error, distance ″, ...).
// A name that itself holds "|" (SkyBoT does not escape it) is put back together when the
// answer's "# Num | Name | ..." header says how many fields a line has. Lines whose V or
// distance is not a number are dropped. Sorted nearest first.
std::vector<KnownObject> parse_skybot_answer(const std::string& body);

// A VizieR "asu-tsv" answer: after the comment lines, the names, units and dashes lines, one
// row per line split at tabs, fields trimmed. An answer without that header (an error page
// served with a success status) gives no rows.
std::vector<TextRow> parse_vizier_rows(const std::string& body);

// A TAP "csv" answer whose first line is the column names, the first of them `first_column`
// (another first line, e.g. an error page, gives no rows); fields may be double-quoted with a
// doubled quote standing for one.
std::vector<TextRow> parse_csv_rows(const std::string& body, const std::string& first_column);

// The position of a Sesame "-oI" answer: the two numbers after the first "%J " (degrees).
bool parse_sesame_answer(const std::string& body, double& ra, double& dec);

// --- requests

// The observer code SkyBoT is asked for: "500" (geocentre) for an empty code or "XXX".
std::string skybot_observer(const std::string& mpc_code);
std::string skybot_url(double jd, double ra, double dec, double radius_deg, const std::string& observer);
std::string vizier_cone_url(const std::string& source, const std::string& columns, double ra,
                            double dec, double radius_arcsec);
std::string simbad_near_url(double ra, double dec);
std::vector<std::string> sesame_urls(const std::string& name);

// Cone search of a VizieR table on the first catalogue mirror (15 s, 1 attempt); answered is
// true when the fetch succeeded.
void vizier_cone(const std::string& source, const std::string& columns, double ra, double dec,
                 double radius_arcsec, std::vector<TextRow>& rows, bool& answered,
                 const std::atomic<bool>* cancel);

// The two objects of the database nearest to (ra, dec) within 6″: rows (main_id, otype, d).
void simbad_near(double ra, double dec, std::vector<TextRow>& rows, bool& answered,
                 const std::atomic<bool>* cancel);

// Position of a named target from Sesame (a VizieR mirror first, then the CDS main site, 20 s
// each). answered: at least one endpoint answered.
bool resolve_name(const std::string& name, double& ra, double& dec, bool& answered,
                  const std::atomic<bool>* cancel);

// Test hook: caps every service's time limit (seconds; 0 restores the normal limits).
void set_service_time_limit_for_tests(int seconds);

}  // namespace orvane_app
