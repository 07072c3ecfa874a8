// Reference catalogue files as the user gives them: VizieR tab-separated tables (Gaia DR3,
// UCAC4, ATLAS-RefCat2 columns), ";"-separated tables and the fixed-width text layout.
#include <algorithm>

#include "astrometry/catalog.h"
#include "fuzz_target.h"

namespace {

// The reading epoch is passed to read_catalog. The faint limit is given both to the reader and to
// check_catalog, which requires every returned magnitude to be at or below it.
constexpr double kEpoch = 2024.5;
constexpr double kFaint = 30.0;

// UCAC4 columns with two leading comment lines, a units row and a dash row. It has a row with
// blank proper motions, a declination just below zero, a negative right ascension and a trailing
// blank line.
const char kUcac4[] =
    "#RESOURCE=yCat_1322\n#Table\tI_322A_out:\n"
    "RAJ2000\tDEJ2000\tpmRA\tpmDE\trmag\n"
    "deg\tdeg\tmas/yr\tmas/yr\tmag\n"
    "-----------\t-----------\t------\t------\t------\n"
    "175.6512345\t+02.7812345\t  -4.1\t  -7.9\t13.412\n"
    "175.6623456\t+02.7923456\t  12.0\t   3.3\t15.020\n"
    "175.6400001\t-00.0000001\t      \t      \t16.800\n"
    "-175.000000\t+02.0000000\t   0.0\t   0.0\t 9.000\n"
    "\n";

// ATLAS-RefCat2 columns with coordinates at the range edges, proper motions in exponent form, a
// "nan" field and a "-" field, and a CRLF ending on the last row.
const char kAtlas[] =
    "RA_ICRS\tDE_ICRS\tpmRA\tpmDE\trmag\n"
    "deg\tdeg\tmas/yr\tmas/yr\tmag\n"
    "---\t---\t---\t---\t---\n"
    "359.99999999\t-89.99999999\t360.0\t-360.0\t17.5\n"
    "0.00000001\t+89.99999999\t1e3\t-1e3\t12.25\n"
    "180.0\t0.0\tnan\t-\t18.0\r\n";

// The fixed-width layout: a column description block, then header and dash rows. It has a row with
// blank proper motions, a row missing its last columns, a comment line between rows, and a last
// row holding only a right ascension.
const char kFixedWidth[] =
    "#   VizieR fixed-width answer\n"
    "    RAJ2000 (deg)      Right ascension (J2000)\n"
    "    DEJ2000 (deg)      Declination (J2000)\n"
    "    pmRA (mas/yr)      Proper motion in RA*cos(Dec)\n"
    "    pmDE (mas/yr)      Proper motion in Dec\n"
    "    BPmag (mag)        BP magnitude\n"
    "    RPmag (mag)        RP magnitude\n"
    "    e_RA_ICRS (mas)    Error in RA\n"
    "    e_DE_ICRS (mas)    Error in Dec\n"
    "    RUWE (---)         Renormalised unit weight error\n"
    "\n"
    " RAJ2000       DEJ2000        pmRA     pmDE   BPmag   RPmag e_RA_ICRS e_DE_ICRS  RUWE\n"
    "------------- ------------- -------- ------- ------- ------- --------- --------- -----\n"
    "175.656250000 +02.786667000   -1.234   2.345 15.6123 14.6011    0.0312    0.0287 1.012\n"
    "175.660000000 +02.790000000                  18.2000 17.1000    0.4100    0.3900 1.600\n"
    "175.650000000 +02.780000000    0.500  -0.500 12.0000 11.2000\n"
    "# a comment between the rows\n"
    "175.6\n";

orvane_fuzz::Seeds seeds() {
    // The Gaia DR3 table from the shared simulated field; this is the header block and its first
    // 12 data rows.
    const std::string gaia = orvane_fuzz::simulated_field().catalog_tsv;
    std::string semicolons = gaia;
    // Replacing every tab with ';' turns the same table into the semicolon-separated layout.
    std::replace(semicolons.begin(), semicolons.end(), '\t', ';');
    return {{"gaia_dr3.tsv", gaia},
            {"gaia_dr3_semicolons.csv", semicolons},
            {"ucac4.tsv", kUcac4},
            {"atlas_refcat2.tsv", kAtlas},
            {"fixed_width.txt", kFixedWidth}};
}

void run(const uint8_t* data, size_t size) {
    // read_catalog takes a path, so the fuzz bytes are first written to a scratch file, which each
    // input overwrites.
    const std::string path = orvane_fuzz::input_file("catalog.tsv", data, size);
    orvane_fuzz::check_catalog(orvane::read_catalog(path, kEpoch, kFaint, 1.4), kFaint);
}

}  // namespace

ORVANE_FUZZ_TARGET(catalog, run, seeds)
