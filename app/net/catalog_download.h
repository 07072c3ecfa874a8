// Reference-catalogue download from the VizieR mirrors into the per-user folder.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "net/http.h"

namespace orvane::net {

// The "catalog" setting as a catalogue kind: 7 (Gaia DR3) when the text is
// empty, otherwise the number it starts with, rounded to the nearest integer
// (text that does not start with a number reads as 0).
int catalog_kind_from_setting(const std::string& text);

struct CatalogDownload {
    NetContext net;                                   // per-user folder and quitting flag
    const std::atomic<bool>* cancel = nullptr;        // the worker's cancel flag
    // The complete request for the primary mirror: engine_catalog_plan(session,
    // catalog_kind_from_setting(setting "catalog"), ra_text, dec_text).
    std::string request;
    // The app's set_status (takes the app lock itself). May be empty.
    std::function<void(const std::string&)> set_status;
    // Stores the downloaded file as the session's catalog_path under the app lock.
    std::function<void(const std::string&)> set_catalog_path;
    // Optional translation of the fixed texts ("Downloading catalog from ",
    // "Catalog downloaded from ", the failure message); identity when empty.
    std::function<std::string(const std::string&)> translate;
};

// Tries the VizieR mirrors in order (see vizier_mirrors() in net/hosts.h),
// replacing the request's host by each mirror's host; the first answer with more
// than 4 lines starting with a digit or a blank is written to
// user_dir + "catalog.tsv", passed to set_catalog_path, and the status becomes
// "Catalog downloaded from <host>.". Otherwise (or when cancelled) the status is
// "No VizieR mirror answered (no internet?). Load a catalog file (Gaia DR3 TSV)."
// and false is returned.
bool download_catalog(const CatalogDownload& job);

// The request with the first occurrence of primary_host replaced by host
// (unchanged when primary_host is empty or does not occur).
std::string substitute_host(const std::string& request, const std::string& primary_host,
                            const std::string& host);

// The host of an "https://host[:port]/..." address, or "" when it has none.
std::string url_host(const std::string& url);

// Lines of body whose first character is a digit, or a blank followed by blanks and then
// a number (a digit, a sign or a decimal point).
int count_numeric_lines(const std::string& body);

// True when the answer is an HTML page (it starts with a tag and names html early on).
bool looks_like_html(const std::string& body);

}  // namespace orvane::net
