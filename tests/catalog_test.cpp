// Reference catalogue reader and query texts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "astrometry/catalog.h"
#include "orvane_engine.h"
#include "scratch.h"
#include "tiny_fits.h"

using namespace orvane;

namespace {

// A file name in the test process's own scratch folder.
std::string temp_path(const std::string& name) {
    // Created on the first call and reused, so every file in this suite shares one scratch folder.
    static const std::filesystem::path dir = fixture::scratch("catalog");
    return (dir / name).string();
}

std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    // Binary mode writes the bytes as given, so CRLF and semicolon variants reach the reader
    // unchanged.
    std::ofstream f(path, std::ios::binary);
    f << text;
    return path;
}

// Puts a carriage return before every line feed: "a\nb" becomes "a\r\nb".
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Shaped like a VizieR asu-tsv answer to the Gaia DR3 request: comment block,
// header, units and dashes lines, data rows and a final empty line.
const std::string kGaiaHead =
    "#\n"
    "#   VizieR Astronomical Server vizier.cds.unistra.fr\n"
    "#    Date: 2026-11-30T21:04:17 [V7.4.6]\n"
    "#   In case of problem, please report to:\tcds-question@unistra.fr\n"
    "#\n"
    "#\n"
    "#Coosys\tJ2000:\teq_FK5 J2000\n"
    "#INFO\tservice_protocol=ASU\t  IVOID of the protocol through which the data was retrieved\n"
    "#INFO\trequest=https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/355/gaiadr3&"
    "-c=187.500000%20-0.500000&-out.max=20000\t  Full request URL (POST)\n"
    "\n"
    "#RESOURCE=yCat_1355\n"
    "#Name: I/355\n"
    "#Title: Gaia DR3 main source catalogue (Gaia Collaboration, 2022)\n"
    "#Table\tI_355_gaiadr3:\n"
    "#Name: I/355/gaiadr3\n"
    "#Column\tRAJ2000\t(F15.11)\tRight ascension (FK5, Equinox=J2000.0)\t[ucd=pos.eq.ra;meta.main]\n"
    "#Column\tDEJ2000\t(F15.11)\tDeclination (FK5, Equinox=J2000.0)\t[ucd=pos.eq.dec;meta.main]\n"
    "#Column\tRPmag\t(F9.6)\t? G-band mean magnitude (red)\t[ucd=phot.mag;em.opt.R]\n"
    "RAJ2000\tDEJ2000\tpmRA\tpmDE\tGmag\tBPmag\tRPmag\tPlx\te_RA_ICRS\te_DE_ICRS\te_pmRA\te_pmDE\t"
    "RUWE\n"
    "deg\tdeg\tmas/yr\tmas/yr\tmag\tmag\tmag\tmas\tmas\tmas\tmas/yr\tmas/yr\t\n"
    "---------------\t---------------\t---------\t---------\t---------\t---------\t---------\t"
    "---------\t------\t------\t------\t------\t------\n";

// Rows: magnitudes 15.2, 12.1, 14.0, 12.1 (tie, later in file), 18.5 (too faint),
// one with RUWE 1.5, one without RUWE, one without BPmag.
const std::string kGaiaRows =
    "187.51000000000\t-00.49000000000\t   0.000\t   0.000\t15.6\t15.9\t15.200000\t0.5\t0.3\t0.4\t"
    "0.5\t\t 1.012\n"
    "187.52000000000\t-00.48000000000\t        \t        \t12.5\t12.9\t12.100000\t1.1\t0.02\t0.03\t"
    "0.03\t0.04\t 0.981\n"
    "187.53000000000\t-00.47000000000\t   0.000\t   0.000\t14.4\t14.8\t14.000000\t0.7\t0.1\t0.1\t"
    "0.1\t0.1\t 1.500\n"
    "187.54000000000\t-00.46000000000\t   0.000\t   0.000\t12.6\t\t12.100000\t0.2\t0.1\t0.1\t0.1\t"
    "0.1\t\n"
    "187.55000000000\t-00.45000000000\t   0.000\t   0.000\t18.9\t19.2\t18.500000\t0.1\t0.9\t0.9\t"
    "0.9\t0.9\t 1.000\n"
    "\n";

// The same text with ";" in place of every tab, as VizieR saves a ";"-separated table.
std::string semicolons(std::string text) {
    // Turns every tab, including those inside the comment block, into ";".
    for (char& c : text)
        if (c == '\t') c = ';';
    return text;
}

TEST(CatalogReader, VizierTsvGivesOneStarPerUsableRowBrightestFirst) {
    const std::string text = kGaiaHead + kGaiaRows;
    const struct {
        const char* name;
        std::string text;
    } files[] = {{"gaia.tsv", text},
                 {"gaia_crlf.tsv", crlf(text)},
                 {"gaia_semicolons.txt", semicolons(text)}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        // Arguments: observation epoch 2000.0, faint limit 18.0 and RUWE limit 1.4. The same three
        // results must come from tabs, CRLF lines and semicolons.
        const RefCatalog c = read_catalog(write_file(file.name, file.text), 2000.0, 18.0, 1.4);
        // The faint star and the RUWE 1.5 star are dropped.
        ASSERT_EQ(c.size(), 3u);
        // Brightest first. The two 12.1 stars keep their file order, which the RA checks below
        // confirm.
        EXPECT_EQ(c.mag, (std::vector<double>{12.1, 12.1, 15.2}));
        // Equal magnitudes keep file order.
        EXPECT_DOUBLE_EQ(c.ra[0], 187.52);
        EXPECT_DOUBLE_EQ(c.ra[1], 187.54);
        EXPECT_DOUBLE_EQ(c.dec[2], -0.49);
        ASSERT_EQ(c.err.size(), 3u);
        ASSERT_EQ(c.color.size(), 3u);
        // Colour is BPmag − RPmag: 12.9 − 12.1 = 0.8 and 15.9 − 15.2 = 0.7. The second star has no
        // BPmag and gets NaN.
        EXPECT_NEAR(c.color[0], 0.8, 1e-12);
        EXPECT_TRUE(std::isnan(c.color[1]));  // no BPmag
        EXPECT_NEAR(c.color[2], 0.7, 1e-12);
        // sigma = sqrt(0.5 (e_ra^2 + e_de^2 + (e_pmra^2 [+ e_pmde^2]) T^2)) / 1000, T = 2000 - 2016
        EXPECT_NEAR(c.err[2], std::sqrt(0.5 * (0.09 + 0.16 + 0.25 * 256.0)) / 1000.0, 1e-15);
        // The 12.1 star has a blank pmRA and pmDE but all four error columns, so both motion
        // errors count.
        EXPECT_NEAR(c.err[0], std::sqrt(0.5 * (0.0004 + 0.0009 + (0.0009 + 0.0016) * 256.0)) / 1000.0,
                    1e-15);
    }
}

TEST(CatalogReader, RuweLimitAndFaintLimit) {
    const std::string path = write_file("gaia_ruwe.tsv", kGaiaHead + kGaiaRows);
    // Limit 0: no RUWE cut.
    EXPECT_EQ(read_catalog(path, 2000.0, 18.0, 0.0).size(), 4u);
    // A row whose magnitude equals the faint limit is kept.
    EXPECT_EQ(read_catalog(path, 2000.0, 18.5, 0.0).size(), 5u);
    // The limit is inclusive: at 12.1 exactly the two 12.1 stars stay.
    EXPECT_EQ(read_catalog(path, 2000.0, 12.1, 0.0).size(), 2u);
}

// Proper motion to the observation epoch, against hand-computed offsets.
TEST(CatalogReader, ProperMotionFromTheCatalogueEpoch) {
    const std::string j2000 =
        "RAJ2000\tDEJ2000\tpmRA\tpmDE\trmag\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\n"
        "----\t----\t----\t----\t----\n"
        "100.0\t20.0\t0\t360\t12.0\n"
        "200.0\t60.0\t500\t0\t13.0\n";
    // Read for epoch 2024.5 from J2000 columns, which is 24.5 years of proper motion.
    RefCatalog c = read_catalog(write_file("pm_j2000.tsv", j2000), 2024.5, 20.0, 0.0);
    ASSERT_EQ(c.size(), 2u);
    // 24.5 yr x 0.36"/yr = 8.82" = 0.00245 deg.
    EXPECT_NEAR(c.dec[0], 20.00245, 1e-12);
    // pmRA 0 leaves RA as read; only the declination moves.
    EXPECT_NEAR(c.ra[0], 100.0, 1e-12);
    // 24.5 yr x 0.5"/yr = 12.25" on the sky; at dec 60 (cos = 1/2) that is 24.5" of RA.
    EXPECT_NEAR(c.ra[1], 200.0 + 24.5 / 3600.0, 1e-12);
    EXPECT_NEAR(c.dec[1], 60.0, 1e-12);
    // Without error or colour columns, both arrays stay empty instead of being filled with NaN.
    EXPECT_TRUE(c.err.empty());
    EXPECT_TRUE(c.color.empty());

    const std::string icrs =
        "RA_ICRS\tDE_ICRS\tpmRA\tpmDE\tRPmag\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\n"
        "----\t----\t----\t----\t----\n"
        "100.0\t20.0\t0\t360\t12.0\n";
    // RA_ICRS/DE_ICRS columns change the catalogue epoch, so the same motion applies over fewer
    // years.
    c = read_catalog(write_file("pm_icrs.tsv", icrs), 2024.5, 20.0, 0.0);
    ASSERT_EQ(c.size(), 1u);
    // Catalogue epoch 2015.5: 9 yr x 0.36" = 3.24".
    EXPECT_NEAR(c.dec[0], 20.0 + 3.24 / 3600.0, 1e-12);
}

TEST(CatalogReader, Ucac4FileHasNoUncertaintyOrColour) {
    const std::string ucac4 =
        "#RESOURCE=yCat_1322\n"
        "#Name: I/322A\n"
        "RAJ2000\tDEJ2000\tpmRA\tpmDE\trmag\n"
        "deg\tdeg\tmas/yr\tmas/yr\tmag\n"
        "-----------\t-----------\t------\t------\t------\n"
        "187.5012345\t-00.5012345\t  12.0\t  -3.0\t12.345\n"
        "187.5112345\t-00.5112345\t      \t      \t13.001\n"
        "187.5212345\t-00.5212345\t   1.5\t   2.5\t      \n";
    // Blank motions on the second row are read as no motion, and that row is still kept.
    const RefCatalog c = read_catalog(write_file("ucac4.tsv", ucac4), 2000.0, 18.0, 1.4);
    ASSERT_EQ(c.size(), 2u);  // the row without magnitude is dropped
    EXPECT_TRUE(c.err.empty());
    EXPECT_TRUE(c.color.empty());
    // The magnitude is taken from rmag as written, with no rounding.
    EXPECT_DOUBLE_EQ(c.mag[0], 12.345);
}

// Column aliases: each alternative name is found, and the first present one wins.
TEST(CatalogReader, ColumnAliases) {
    struct Case {
        const char* ra;
        const char* de;
        const char* mag;
    };
    const Case cases[] = {
        {"RAJ2000", "DEJ2000", "RPmag"}, {"_RAJ2000", "_DEJ2000", "rmag"},
        {"RA_ICRS", "DE_ICRS", "r'mag"}, {"RAdeg", "DEdeg", "r1mag"},
        {"RAdeg", "DEdeg", "R1mag"},     {"RAdeg", "DEdeg", "Rmag"},
    };
    for (const Case& k : cases) {
        // Each file is one header line, a units line of empty cells, a dashes line and one data
        // row.
        const std::string text = std::string(k.ra) + "\t" + k.de + "\t" + k.mag +
                                 "\n\t\t\n--\t--\t--\n10.5\t-5.25\t11.5\n";
        const RefCatalog c = read_catalog(write_file("alias.tsv", text), 2000.0, 18.0, 0.0);
        ASSERT_EQ(c.size(), 1u) << k.ra << " " << k.de << " " << k.mag;
        EXPECT_DOUBLE_EQ(c.ra[0], 10.5);
        EXPECT_DOUBLE_EQ(c.dec[0], -5.25);
        EXPECT_DOUBLE_EQ(c.mag[0], 11.5);
    }
    // RPmag wins over rmag; RAJ2000 over RA_ICRS.
    const std::string both =
        "RA_ICRS\tRAJ2000\tDEJ2000\trmag\tRPmag\n\t\n--\n1\t2\t3\t14\t13\n";
    // RA 2 and magnitude 13 show that RAJ2000 and RPmag were read, not RA_ICRS (1) or rmag (14).
    const RefCatalog c = read_catalog(write_file("alias2.tsv", both), 2000.0, 18.0, 0.0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_DOUBLE_EQ(c.ra[0], 2.0);
    EXPECT_DOUBLE_EQ(c.mag[0], 13.0);
    // Declination first: a negative first cell is a data row, later dash lines are not.
    const std::string dec_first =
        "DEJ2000\tRAJ2000\tRPmag\n\t\t\n----\t----\t----\n-10.5\t20\t12\n-----\t---\t---\n"
        "-.25\t21\t13\n";
    // Both declinations are read from the first column even though the header puts it before RA.
    const RefCatalog d = read_catalog(write_file("dec_first.tsv", dec_first), 2000.0, 18.0, 0.0);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_DOUBLE_EQ(d.dec[0], -10.5);
    EXPECT_DOUBLE_EQ(d.dec[1], -0.25);
    // A file without a known magnitude column gives nothing.
    EXPECT_EQ(read_catalog(write_file("nomag.tsv", "RAJ2000\tDEJ2000\tVmag\n\t\n--\n1\t2\t3\n"),
                           2000.0, 18.0, 0.0)
                  .size(),
              0u);
}

TEST(CatalogReader, BrokenLinesAreSkippedWithoutHarm) {
    std::string text = kGaiaHead;
    // Of these lines only the two with readable RA, Dec and magnitude survive. The others lack
    // columns, numbers or a clean RA.
    text += "187.6\t-0.4\n";                                // missing columns
    text += "abc\tdef\tghi\n";                               // nothing numeric
    text += "187.6x\t-0.4\t0\t0\t1\t1\t11.0\t\t\t\t\t\t\n";  // RA not a number
    // The row ends before RUWE and the error columns; with no RUWE value it passes the 1.4 limit.
    text += "187.61\t-0.41\tn/a\t?\t1\t1\t11.5\n";           // unreadable motions, short row
    text += "     \n";
    // A line of 20000 empty cells must be skipped without harm.
    text += std::string(20000, '\t') + "\n";
    text += "\x01\x02\xff\xfe garbage\n";
    text += "-----\t-----\n";                                // a later dashes line
    text += "187.62\t-0.42\t0\t0\t1\t1\t11.7";                // last line without line feed
    const RefCatalog c = read_catalog(write_file("broken.tsv", text), 2024.0, 18.0, 1.4);
    ASSERT_EQ(c.size(), 2u);
    // This row sorts first on magnitude 11.5. Its unreadable motions leave the position at the
    // catalogue value.
    EXPECT_DOUBLE_EQ(c.ra[0], 187.61);  // motions unreadable: taken as 0
    EXPECT_DOUBLE_EQ(c.mag[0], 11.5);
    EXPECT_DOUBLE_EQ(c.mag[1], 11.7);
    // Error columns exist, so the array is there, with NaN for rows that lack them.
    ASSERT_EQ(c.err.size(), 2u);
    // The first star's row ends before any error column, so its error is NaN while the array keeps
    // one entry per star.
    EXPECT_TRUE(std::isnan(c.err[0]));

    // A missing file and an empty file both give an empty catalogue rather than an error.
    EXPECT_EQ(read_catalog(temp_path("does_not_exist.tsv"), 2024.0, 18.0, 1.4).size(), 0u);
    EXPECT_EQ(read_catalog(write_file("empty.tsv", ""), 2024.0, 18.0, 1.4).size(), 0u);
}

TEST(CatalogReader, FixedWidthLayout) {
    // Column names come from the line above the dashes. The row with only RA and the row without a
    // magnitude are dropped, the comment line is skipped, and blank motions are kept as none.
    const std::string text =
        "#RESOURCE=yCat_1322\n"
        "#Name: I/322A\n"
        "Catalogue I/322A/out (UCAC4)\n"
        "    RAJ2000 (deg)      Right ascension (J2000)\n"
        "    DEJ2000 (deg)      Declination (J2000)\n"
        "    pmRA (mas/yr)      Proper motion in RA*cos(Dec)\n"
        "    pmDE (mas/yr)      Proper motion in Dec\n"
        "    rmag (mag)         APASS r magnitude\n"
        "\n"
        "  RAJ2000     DEJ2000      pmRA    pmDE   rmag\n"
        "----------- ----------- ------- ------- ------\n"
        "187.5012345 -00.5012345    12.0    -3.0 13.345\n"
        "# a comment inside the table\n"
        "187.5112345 -00.5112345                 12.001\n"
        "187.5212345 -00.5212345     1.5     2.5\n"
        "187.53\n"
        "\n";
    for (bool with_crlf : {false, true}) {
        const RefCatalog c =
            read_catalog(write_file("fixed.txt", with_crlf ? crlf(text) : text), 2000.0, 18.0, 1.4);
        // 12.001 sorts ahead of 13.345, so the second star is the first data row.
        ASSERT_EQ(c.size(), 2u);
        EXPECT_DOUBLE_EQ(c.ra[0], 187.5112345);
        EXPECT_DOUBLE_EQ(c.mag[0], 12.001);
        EXPECT_DOUBLE_EQ(c.dec[1], -0.5012345);
        EXPECT_TRUE(c.err.empty());
    }
}

TEST(CatalogQuery, RequestTextsOfAllKinds) {
    const std::string host = kPrimaryVizierHost;
    // Kind 7 asks for the Gaia columns, cut at the faint limit plus 0.1 ("%3C" is an escaped "<"),
    // with a 30.0' box.
    EXPECT_EQ(catalog_query_path(host, 7, 187.5, -0.5, 30.0, 18.0),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/355/gaiadr3&-c=187.500000%20"
              "-0.500000&-out=RAJ2000,DEJ2000,pmRA,pmDE,Gmag,BPmag,RPmag,Plx,e_RA_ICRS,e_DE_ICRS,"
              "e_pmRA,e_pmDE,RUWE&-out.max=20000&-oc.form=d&RPmag=%3C18.1&-c.geom=b&-c.r=30.0&-c.u="
              "arcmin");
    // Every request shares this middle part; only the source, columns, cut and radius vary.
    const std::string tail = "&-out.max=20000&-oc.form=d&";
    // The radius is written with one decimal (13.09 → 13.1), and a positive declination gets an
    // explicit "+".
    EXPECT_EQ(catalog_query_path(host, 4, 10.0, 5.0, 13.09, 16.0),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/322A/out&-c=10.000000%20+5."
              "000000&-out=RAJ2000,DEJ2000,pmRA,pmDE,rmag" + tail +
                  "rmag=%3C16.1&-c.geom=b&-c.r=13.1&-c.u=arcmin");
    // The apostrophe in the magnitude column is escaped as %27, both in the column list and in the
    // cut.
    EXPECT_EQ(catalog_query_path(host, 5, 10.0, 5.0, 13.0, 16.0),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/327/cmc15&-c=10.000000%20+5."
              "000000&-out=RAJ2000,DEJ2000,r%27mag" + tail +
                  "r%27mag=%3C16.1&-c.geom=b&-c.r=13.0&-c.u=arcmin");
    EXPECT_EQ(catalog_query_path(host, 6, 10.0, 5.0, 13.0, 16.0),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/317/sample&-c=10.000000%20+5."
              "000000&-out=RAJ2000,DEJ2000,pmRA,pmDE,r1mag" + tail +
                  "r1mag=%3C16.1&-c.geom=b&-c.r=13.0&-c.u=arcmin");
    EXPECT_EQ(catalog_query_path(host, 8, 10.0, 5.0, 13.0, 16.0),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=J/ApJ/867/105/refcat2&-c=10."
              "000000%20+5.000000&-out=RA_ICRS,DE_ICRS,pmRA,pmDE,rmag" + tail +
                  "rmag=%3C16.1&-c.geom=b&-c.r=13.0&-c.u=arcmin");
    // Kind 3 gets no request text.
    EXPECT_EQ(catalog_query_path(host, 3, 10.0, 5.0, 13.0, 16.0), "");
}

TEST(CatalogQuery, FieldCentreTexts) {
    struct Case {
        const char* text;
        bool ra;
        double degrees;
    };
    // A single number is taken as degrees. Three fields are hours, minutes and seconds for RA (12
    // 30 0 → 12.5 × 15 = 187.5) and degrees, minutes and seconds for Dec. "-0 30 0" keeps its sign
    // even with zero degrees, and "5 -30" adds a negative minutes field, giving 4.5. Unreadable or
    // empty text gives 0, and a fourth field is ignored.
    const Case cases[] = {
        {"12 30 0", true, 187.5},  {"187.5", true, 187.5},  {"10 30 0", true, 157.5},
        {"-0 30 0", false, -0.5},  {"5 -30", false, -4.5},  {"+5 30", false, 5.5},
        {"-12.25", false, -12.25}, {"", true, 0.0},         {"north", false, 0.0},
        {"  1 2 3 4", false, 1.0 + 2.0 / 60 + 3.0 / 3600},
    };
    for (const Case& k : cases) {
        const double v = k.ra ? parse_field_ra(k.text) : parse_field_dec(k.text);
        EXPECT_NEAR(v, k.degrees, 1e-12) << k.text;
    }
    // A null text also gives 0 rather than failing.
    EXPECT_EQ(parse_field_ra(nullptr), 0.0);
}

TEST(CatalogQuery, PlanBoxFromTheFirstImage) {
    Session* s = engine_create();
    // Settings are passed as text, even for the numeric ones.
    engine_set_setting(s, "catalog_faint_mag", "18.0");
    engine_set_setting(s, "pointing_tolerance", "5.0");
    engine_set_setting(s, "pixel_width_mm", "0.009");
    engine_set_setting(s, "focal_length_mm", "1000");
    // No image: a 30' box.
    EXPECT_EQ(std::string(engine_catalog_plan(s, 7, "12 30 0", "-0 30 0")),
              "https://vizier.cds.unistra.fr/viz-bin/asu-tsv?-source=I/355/gaiadr3&-c=187.500000%20"
              "-0.500000&-out=RAJ2000,DEJ2000,pmRA,pmDE,Gmag,BPmag,RPmag,Plx,e_RA_ICRS,e_DE_ICRS,"
              "e_pmRA,e_pmDE,RUWE&-out.max=20000&-oc.form=d&RPmag=%3C18.1&-c.geom=b&-c.r=30.0&-c.u="
              "arcmin");
    // 100 px x 1.8563832"/px = 3.094', plus 2 x 5' of margin.
    const std::string img = temp_path("plan.fits");
    // A 100 × 80 image of constant value, added as the first image. The box then comes from its
    // width instead of the default 30'.
    ASSERT_TRUE(tiny_fits::write(img, 100, 80, std::vector<uint16_t>(8000, 1000)));
    engine_add_image(s, img.c_str());
    const std::string gaia = engine_gaia_url(s, "187.5", "-0.5");
    // 3.094' + 10' = 13.094', written as 13.1 in the request.
    EXPECT_NE(gaia.find("&-c.r=13.1&"), std::string::npos) << gaia;
    // An unknown catalogue kind gives an empty plan.
    EXPECT_EQ(std::string(engine_catalog_plan(s, 9, "187.5", "-0.5")), "");
    engine_destroy(s);
    // A null session also gives an empty text rather than failing.
    EXPECT_STREQ(engine_catalog_plan(nullptr, 7, "1", "2"), "");
}

}  // namespace
