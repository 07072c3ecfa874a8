// Reference catalogues: VizieR query addresses and the catalogue file reader.
#pragma once

#include <string>

#include "session/session.h"

namespace orvane {

// Host of the primary VizieR mirror written into every catalogue request. The
// download swaps this host for the other mirrors' hosts.
inline constexpr const char* kPrimaryVizierHost = "vizier.cds.unistra.fr";

// Catalogue kinds of the `catalog` setting.
enum CatalogKind : int {
    kCatalogUcac4 = 4,
    kCatalogCmc15 = 5,
    kCatalogPpmxl = 6,
    kCatalogGaiaDr3 = 7,
    kCatalogAtlasRefcat2 = 8,
};

// Reads a catalogue file (VizieR tab- or semicolon-separated, or fixed-width) at the given
// epoch (decimal years), keeping stars not fainter than faint_mag and, when max_ruwe > 0,
// with RUWE not above it. Brightest first (stable). An unreadable file gives an empty list.
// A non-finite epoch leaves the positions at the catalogue epoch.
RefCatalog read_catalog(const std::string& path, double epoch, double faint_mag, double max_ruwe);

// The stars not brighter than `bright_mag` (magnitude >= bright_mag; a star without a
// usable magnitude goes), in the same order, with their uncertainties and colours when the
// catalogue has them.
RefCatalog without_bright_stars(const RefCatalog& stars, double bright_mag);

// The complete VizieR asu-tsv request "https://<host>/viz-bin/asu-tsv?..." for one
// catalogue kind, centre (degrees), box size (arcmin) and faint limit (mag).
// An unknown kind gives "".
std::string catalog_query_path(const std::string& host, int kind, double ra, double dec,
                               double box_arcmin, double faint_mag);

// Field-centre texts: up to three numbers separated by blanks. With two or three
// numbers the value is (|first| + second/60 + third/3600), negative when the text
// holds a minus sign anywhere; a right ascension is then in hours (times 15). With
// fewer than two numbers the first number is degrees as it stands (0 when none).
double parse_field_dec(const char* text);
double parse_field_ra(const char* text);

}  // namespace orvane
