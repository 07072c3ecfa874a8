/*
 * Tests the settings layer through the engine's C interface and the number helpers. parse_number
 * takes the longest numeric prefix and gives 0 when there is none or when the number is not
 * finite; try_parse_number also reports whether there was one. setting_number falls back to its
 * default only when a key is absent or its value empty. A new session holds 39 default texts,
 * engine_set_setting stores text as given and ignores null arguments, and engine_load_config reads
 * "key = value" lines, skipping sections and comments, with later lines winning. The settings
 * schema is a JSON document of 6 groups and 41 descriptors in a fixed order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fits_fixture.h"
#include "orvane_engine.h"
#include "session/settings.h"

using namespace orvane;

TEST(Settings, NumberReaderTakesTheLongestNumericPrefix) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1250 ; note", 1250},  {"  2.5e3x", 2500}, {"abc", 0},    {"", 0},     {"1e999", 0},
        {"-0.5", -0.5},         {"+3", 3},          {"0x10", 16},  {"inf", 0},  {"nan", 0},
        {".5", 0.5},            {"1e", 1},          {"+-1", 0},    {"\t7,5", 7}, {"-", 0},
        {"0x-a", 0},            {"-0x-f4", 0},
        {"0.20", 0.2},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_number(c.text), c.value) << c.text;
}

TEST(Settings, CheckedNumberReaderTellsWhenThereIsNone) {
    const struct {
        const char* text;
        bool number;
        double value;
    } cases[] = {
        {"12 mm", true, 12}, {" -3.5", true, -3.5}, {"0x", true, 0},   {"0x+5", true, 0},
        {"abc", false, 0},   {"", false, 0},        {"-", false, 0},   {"+-1", false, 0},
        {"1e999", false, 0}, {"inf", false, 0},     {"nan", false, 0},
    };
    for (const auto& c : cases) {
        // Preset to -7 to show that the output is left untouched when there is no number.
        double v = -7.0;
        EXPECT_EQ(try_parse_number(c.text, v), c.number) << c.text;
        EXPECT_EQ(v, c.number ? c.value : -7.0) << c.text;
    }
}

TEST(Settings, NumberWithDefaultOnlyForAbsentOrEmpty) {
    Settings s{{"empty", ""}, {"word", "abc"}, {"n", "12.5"}};
    EXPECT_EQ(setting_number(s, "absent", 7.0), 7.0);
    EXPECT_EQ(setting_number(s, "empty", 7.0), 7.0);
    // A present text that is not a number reads as 0, not as the default.
    EXPECT_EQ(setting_number(s, "word", 7.0), 0.0);
    EXPECT_EQ(setting_number(s, "n", 7.0), 12.5);
    EXPECT_EQ(setting_number(s, "absent"), 0.0);
    EXPECT_EQ(setting_text(s, "absent"), "");
    EXPECT_TRUE(setting_flag(s, "absent", true));
    // The flag default likewise applies only when the key is absent; "abc" reads as false.
    EXPECT_FALSE(setting_flag(s, "word", true));
}

TEST(Settings, DefaultTableHoldsTheExactTexts) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"aperture_radius", "4"}, {"detect_sigma", "4.0"}, {"plate_max_rms", "0.20"},
        {"catalog_radius", "0.75"}, {"background_mode", "1"}, {"catalog", "7"},
        {"catalog_faint_mag", "18.0"}, {"catalog_bright_mag", "10.0"},
        {"max_position_residual", "0.50"}, {"max_mag_residual", "0.50"}, {"plate_order", "0"},
        {"match_star_count", "50"}, {"match_radius", "2.00"}, {"align_star_count", "30"},
        {"pixel_width_mm", "0.0038"}, {"pixel_height_mm", "0.0038"}, {"saturation", "60000"},
        {"report_band", "R"}, {"focal_length_mm", "1000.0"}, {"focal_length_tolerance", "1.0"},
        {"position_angle", "0.0"}, {"position_angle_tolerance", "10.0"},
        {"pointing_tolerance", "5.0"}, {"flip_horizontal", "0"}, {"flip_vertical", "0"},
        {"time_reference", "0"}, {"min_fwhm", "0.70"}, {"report_mags", "1"},
        {"extra_time_digit", "0"}, {"mpc_code", "XXX"}, {"ades_six_digit_positions", "0"},
        {"ades_two_digit_mags", "0"}, {"telescope_aperture_m", "0.0"}, {"telescope_design", ""},
        {"telescope_detector", "CCD"}, {"observer", ""}, {"measurer", ""}, {"submitter", ""},
        {"telescope", ""}};
    Session* s = engine_create();
    ASSERT_NE(s, nullptr);
    // Exactly the 39 listed keys, so the table holds no other default entries.
    EXPECT_EQ(s->settings.size(), 39u);
    for (const auto& [key, value] : expected) {
        ASSERT_EQ(s->settings.count(key), 1u) << key;
        EXPECT_STREQ(engine_get_setting(s, key.c_str()), value.c_str()) << key;
    }
    // plate_ruwe is a schema key with no stored default, and a missing key reads as an empty
    // string.
    EXPECT_STREQ(engine_get_setting(s, "plate_ruwe"), "");
    EXPECT_STREQ(engine_get_setting(s, "never_set"), "");
    EXPECT_EQ(s->run_gain, 1.0);
    EXPECT_FALSE(s->results_valid);
    engine_destroy(s);
}

TEST(Settings, SetterStoresTextAsGivenAndIgnoresNulls) {
    Session* s = engine_create();
    engine_set_setting(s, "observer", "  J. Doe ");
    EXPECT_STREQ(engine_get_setting(s, "observer"), "  J. Doe ");
    engine_set_setting(s, "Key", "1");
    // Only "Key" was stored; the lowercase lookup finds nothing.
    EXPECT_STREQ(engine_get_setting(s, "key"), "");  // keys are case-sensitive
    engine_set_setting(s, nullptr, "x");
    engine_set_setting(s, "observer", nullptr);
    engine_set_setting(nullptr, "observer", "x");
    EXPECT_STREQ(engine_get_setting(s, "observer"), "  J. Doe ");
    // Null arguments give an empty string rather than a null pointer.
    EXPECT_STREQ(engine_get_setting(s, nullptr), "");
    EXPECT_STREQ(engine_get_setting(nullptr, "observer"), "");
    engine_destroy(s);
}

TEST(Settings, ConfigFileLinesSectionsAndComments) {
    auto dir = fixture::scratch("settings");
    // A UTF-8 byte-order mark opens the file, and lines end with CRLF, LF or a lone CR; the lone
    // CR after "TimeOffsetH=3" must still split off "[other]".
    const std::string path = fixture::write(
        dir / "a.cfg",
        "\xEF\xBB\xBF" "[camera]\r\n"
        "   focal_length_mm = 1250 ; note\r\n"
        "# x=1\n"
        "; y=2\n"
        "no equals sign\n"
        "x=\n"
        "saturation=50000\n"
        "saturation = 40000\n"
        "TimeOffsetH=3\r"
        "[other]\n"
        "\tobserver\t=\tA. B. \n");
    Session* s = engine_create();
    engine_set_setting(s, "x", "5");
    engine_load_config(s, path.c_str());
    // Text after ";" on a value line is kept as part of the value; only the numeric read ignores
    // it.
    EXPECT_STREQ(engine_get_setting(s, "focal_length_mm"), "1250 ; note");
    EXPECT_EQ(setting_number(s->settings, "focal_length_mm"), 1250.0);
    // "x=" stores an empty value that replaces the earlier 5, so setting_number falls back to its
    // default, 9.
    EXPECT_STREQ(engine_get_setting(s, "x"), "");
    EXPECT_EQ(setting_number(s->settings, "x", 9.0), 9.0);
    EXPECT_STREQ(engine_get_setting(s, "saturation"), "40000");
    EXPECT_STREQ(engine_get_setting(s, "TimeOffsetH"), "3");
    // Spaces and tabs around keys and values are trimmed.
    EXPECT_STREQ(engine_get_setting(s, "observer"), "A. B.");
    EXPECT_EQ(s->settings.count("# x"), 0u);
    EXPECT_EQ(s->settings.count("; y"), 0u);
    EXPECT_EQ(s->settings.count("[camera]"), 0u);
    // Lines without "=" store nothing, and x, added by the setter before the load, counts as a key
    // beyond the default table.
    EXPECT_EQ(s->settings.size(), 39u + 2u);  // x and TimeOffsetH are new keys
    engine_destroy(s);
}

TEST(Settings, UnopenableConfigChangesNothing) {
    Session* s = engine_create();
    const Settings before = s->settings;
    // Missing files, a null path, a folder and a null session all leave every setting unchanged.
    engine_load_config(s, "/nonexistent/orvane.cfg");
    engine_load_config(s, nullptr);
    engine_load_config(s, "/tmp");  // a folder
    engine_load_config(nullptr, "/tmp/x.cfg");
    EXPECT_EQ(s->settings, before);
    engine_destroy(s);
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one character after each hit, so overlapping occurrences are counted.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Settings, SchemaGroupsAndDescriptorsInOrder) {
    const std::string doc = engine_settings_schema();
    EXPECT_EQ(engine_settings_schema(), engine_settings_schema());  // cached
    // rfind with start 0 matches only at position 0, so this checks how the document begins.
    EXPECT_EQ(doc.rfind(
                  "{\"groups\":[{\"id\":\"camera\",\"en\":\"Camera & telescope\",\"pt\":\"C\xC3\xA2mera e "
                  "telesc\xC3\xB3pio\",\"collapsed\":false},",
                  0),
              0u);
    EXPECT_NE(doc.find("{\"id\":\"advanced\",\"en\":\"Advanced\",\"pt\":\"Avan\xC3\xA7" "ado\","
                       "\"collapsed\":true}],\"settings\":["),
              std::string::npos);
    EXPECT_EQ(count_of(doc, "\"collapsed\":true"), 1u);
    // Option entries begin with "value" rather than "id", so this counts only the groups.
    EXPECT_EQ(count_of(doc, "{\"id\":"), 6u);
    EXPECT_EQ(count_of(doc, "{\"key\":"), 41u);
    EXPECT_EQ(doc.substr(doc.size() - 2), "]}");

    // All 41 descriptors in document order; the schema lists keys, such as gain and trail_detect,
    // that the default table does not hold.
    const char* order[] = {"focal_length_mm", "pixel_width_mm", "pixel_height_mm", "flip_horizontal",
                           "flip_vertical", "gain", "saturation", "time_reference", "time_offset_s",
                           "detect_sigma", "aperture_radius", "min_fwhm", "trail_detect",
                           "trail_fit", "stack_search", "catalog", "catalog_bright_mag",
                           "catalog_faint_mag", "plate_order", "match_radius", "plate_weights",
                           "plate_color", "plate_ruwe", "motion_sigma", "mpc_code", "observer",
                           "measurer", "telescope_aperture_m", "telescope_design", "report_band",
                           "report_mags", "longitude", "latitude", "altitude_m", "plate_max_rms",
                           "background_mode", "catalog_radius", "pointing_tolerance",
                           "max_position_residual", "extra_time_digit",
                           "ades_six_digit_positions"};
    size_t last = 0;
    for (const char* key : order) {
        // The closing quote stops "catalog" from matching "catalog_bright_mag" or
        // "catalog_radius".
        const size_t p = doc.find("{\"key\":\"" + std::string(key) + "\"");
        ASSERT_NE(p, std::string::npos) << key;
        // Strictly increasing positions prove the order; the first key cannot sit at 0, because
        // the document opens with the groups.
        EXPECT_GT(p, last) << key;
        last = p;
    }
}

TEST(Settings, SchemaDescriptorTexts) {
    const std::string doc = engine_settings_schema();
    const char* exact[] = {
        "{\"key\":\"gain\",\"group\":\"camera\",\"type\":\"number\",\"en\":\"Gain (e-/ADU)\","
        "\"pt\":\"Ganho (e-/ADU)\",\"hint_en\":\"0 = read from the FITS header (GAIN/EGAIN).\","
        "\"hint_pt\":\"0 = l\xC3\xAA do cabe\xC3\xA7\x61lho FITS (GAIN/EGAIN).\",\"default\":\"0\","
        "\"min\":0,\"max\":1000}",
        "{\"key\":\"mpc_code\",\"group\":\"reports\",\"type\":\"text\",\"en\":\"MPC observatory code\","
        "\"pt\":\"C\xC3\xB3\x64igo MPC do observat\xC3\xB3rio\",\"hint_en\":\"Three characters; XXX = "
        "none yet.\",\"hint_pt\":\"Tr\xC3\xAAs caracteres; XXX = ainda sem c\xC3\xB3\x64igo.\","
        "\"default\":\"XXX\"}",
        "\"min\":0.0005,\"max\":0.2}",
        "\"default\":\"1000.0\",\"min\":10,\"max\":100000}",
        "\"default\":\"60000\",\"min\":100,\"max\":10000000}",
        "{\"key\":\"time_offset_s\",\"group\":\"camera\",\"type\":\"number\"",
        "\"default\":\"0\",\"min\":-86400,\"max\":86400}",
        "\"en\":\"Detection limit (\xCF\x83)\"",
        "\"hint_en\":\"Max. distance star \xE2\x86\x94 catalog when matching.\"",
        "\"hint_en\":\"Corrects differential color refraction with BP\xE2\x88\x92RP.\"",
        "\"en\":\"Max. position residual (\xE2\x80\xB3)\"",
        "\"default\":\"1.4\",\"min\":0,\"max\":100}",
        "\"options\":[{\"value\":\"0\",\"en\":\"Start\",\"pt\":\"In\xC3\xAD\x63io\"},{\"value\":\"1\","
        "\"en\":\"Middle\",\"pt\":\"Meio\"},{\"value\":\"2\",\"en\":\"End\",\"pt\":\"Fim\"}]}",
        "\"default\":\"-1\",\"options\":[{\"value\":\"-1\",\"en\":\"Automatic\",\"pt\":\"Autom\xC3\xA1tico\"}",
        "{\"value\":\"C\",\"en\":\"C (clear)\",\"pt\":\"C (sem filtro)\"}]}",
        "{\"value\":\"8\",\"en\":\"ATLAS-RefCat2\",\"pt\":\"ATLAS-RefCat2\"}]}",
        "\"key\":\"observer\",\"group\":\"reports\",\"type\":\"text\"",
    };
    for (const char* e : exact) EXPECT_NE(doc.find(e), std::string::npos) << e;
    // Bool, enum and text descriptors carry no range.
    const size_t band = doc.find("{\"key\":\"report_band\"");
    // The slice from report_band up to the next descriptor, report_mags, holds only the
    // report_band entry; the assertion guards the subtraction.
    const size_t band_end = doc.find("{\"key\":\"report_mags\"");
    ASSERT_LT(band, band_end);
    EXPECT_EQ(doc.substr(band, band_end - band).find("\"min\""), std::string::npos);
    EXPECT_NE(doc.substr(band, band_end - band).find("\"options\""), std::string::npos);
    EXPECT_NE(doc.find("{\"key\":\"plate_order\",\"group\":\"plate\",\"type\":\"enum\""), std::string::npos);
}
