// Answers of the VizieR mirrors to a catalogue download: the check that an answer looks like
// a table, then, for an answer taken, the catalogue reader as the run uses it on the stored
// file. The other web services' answers get targets of their own beside this one.
#include "astrometry/catalog.h"
#include "fuzz_target.h"
#include "net/catalog_download.h"

namespace {

constexpr double kEpoch = 2026.2;
constexpr double kFaint = 18.0;

orvane_fuzz::Seeds seeds() {
    const std::string table = orvane_fuzz::simulated_field().catalog_tsv;
    // The same table cut after its fourth and fifth data rows: one is refused, one taken.
    auto rows = [&](int n) {
        size_t end = table.find("\n---");
        for (int i = 0; i <= n && end != std::string::npos; ++i) end = table.find('\n', end + 1);
        return table.substr(0, end == std::string::npos ? table.size() : end + 1);
    };
    return {
        {"vizier_gaia_dr3.tsv", table},
        {"four_rows.tsv", rows(4)},
        {"five_rows.tsv", rows(5)},
        {"error_page.html",
         "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n<body>\n"
         "<h1>Service Unavailable</h1>\n<p>The server is temporarily unable to service your "
         "request due to maintenance downtime or capacity problems. Please try again later.</p>\n"
         "</body></html>\n"},
        {"empty_table.tsv",
         "#\n#   VizieR Astronomical Server\n#INFO\tservice_protocol=ASU\n#INFO\t---- No "
         "object found\n\nRAJ2000\tDEJ2000\tRPmag\ndeg\tdeg\tmag\n-----\t-----\t-----\n"},
    };
}

void run(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const int lines = orvane::net::count_numeric_lines(body);
    ORVANE_FUZZ_CHECK(lines >= 0 && static_cast<size_t>(lines) <= size);
    if (lines <= 4) return;  // treated like a mirror that did not answer
    const std::string path = orvane_fuzz::input_file("catalog.tsv", data, size);
    orvane_fuzz::check_catalog(orvane::read_catalog(path, kEpoch, kFaint, 1.4), kFaint);
}

}  // namespace

ORVANE_FUZZ_TARGET(catalog_answer, run, seeds)
