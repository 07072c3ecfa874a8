// The settings screen's window-free half: the JSON reader, the schema as
// records, the checks of typed numbers and their edit buffers, equipment
// profiles and their file, and whole-file writes that survive a full disk.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fits_fixture.h"
#include "app_state.h"
#include "atomic_file.h"
#include "i18n.h"
#include "json_reader.h"
#include "profiles.h"
#include "settings_model.h"

namespace fs = std::filesystem;
using namespace orvane_app;

namespace {

// Binary mode keeps "\r" and any other bytes as written, so comparisons are exact. A file that
// cannot be opened yields an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests compare this set to prove that no temporary, backup or profile-named file was left in a
// folder.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Throws rather than returning nothing, so a key missing from the schema fails the test at once.
const SettingDescriptor& descriptor(const std::string& key) {
    for (const SettingDescriptor& d : settings_schema().settings)
        if (d.key == key) return d;
    throw std::runtime_error("no descriptor " + key);
}

// Each test gets its own per-user folder and the engine's equipment settings
// as a fresh session has them.
class ProfilesTest : public ::testing::Test {
protected:
    // Each test's scratch folder is named after the test, and set_user_dir_for_tests sends the
    // per-user files (profiles.txt, lang.txt) there. The kFresh values are written first, so
    // load_profiles starts from known equipment settings.
    void SetUp() override {
        dir_ = fixture::scratch(std::string("app_settings_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_user_dir_for_tests(dir_.string());
        for (const auto& [k, v] : kFresh) set_setting(k, v);
        g_app.profile_name = "Default";
        load_profiles();  // no file yet: an empty list
    }
    void TearDown() override {
        // Undoes the per-test folder and returns to English, so a test that switched language or
        // folder does not leak it into the next.
        set_user_dir_for_tests("");
        set_language("en", false);
    }
    // These values are reused by BadNamesAndParametersChangeNothing to reset the equipment before
    // each case, so only one value is bad at a time.
    const std::vector<std::pair<std::string, std::string>> kFresh = {{"focal_length_mm", "1000.0"},
                                                                     {"pixel_width_mm", "0.0038"},
                                                                     {"pixel_height_mm", "0.0038"},
                                                                     {"flip_horizontal", "0"},
                                                                     {"mpc_code", "XXX"}};
    fs::path file() const { return dir_ / "profiles.txt"; }
    fs::path dir_;
};

}  // namespace

// ------------------------------------------------------------ JSON reader

TEST(JsonReader, KeepsOrderTextAndTheFirstOfTwinMembers) {
    // The text has spaces around it, a second "b", a trailing zero and an exponent, so order,
    // duplicates and number text are all checked in one document.
    JsonValue v = parse_json(R"( {"b":1.50,"a":[true,false,null,"x"],"b":2,"n":-0.0005e+1} )");
    ASSERT_EQ(v.kind, JsonValue::Object);
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].first, "b");
    EXPECT_EQ(v.members[1].first, "a");
    EXPECT_EQ(v.str("b"), "1.50");  // numbers keep their text; the first "b" wins
    EXPECT_EQ(v.str("n"), "-0.0005e+1");
    const JsonValue* a = v.find("a");
    ASSERT_TRUE(a && a->kind == JsonValue::Array && a->items.size() == 4);
    EXPECT_TRUE(a->items[0].is_true());
    EXPECT_FALSE(a->items[1].is_true());
    EXPECT_EQ(a->items[2].kind, JsonValue::Null);
    // find gives null for an absent member, and str returns the given fallback in that case.
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.str("missing", "fallback"), "fallback");
}

TEST(JsonReader, UnescapesStringsIntoUtf8) {
    struct Case {
        const char* json;
        std::string text;
    } cases[] = {
        {R"("a\nb\tc")", "a\nb\tc"},
        {R"("q\"s\\s\/")", "q\"s\\s/"},
        {R"("\r\b\f")", "\r\b\f"},
        {R"("caf\u00e9")", "café"},
        {R"("\u2715")", "✕"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d!")", "\xEF\xBF\xBD!"},  // a lone half becomes U+FFFD
        {R"("\q")", "q"},
        {"\"Câmera e telescópio\"", "Câmera e telescópio"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.json).text, c.text) << c.json;
}

TEST(JsonReader, MalformedTextThrowsWithoutReadingPastTheEnd) {
    // 100000 nested arrays: the test expects a runtime_error here too, like the short malformed
    // texts.
    std::string deep(100000, '[');
    for (std::string bad : {"", "{", "{\"a\":}", "[1,]", "tru", "\"open", "{\"a\" 1}", "1 2",
                            "\"\\u12", "{1:2}", "@", "-", "1.2.3", "--1", "1e", deep.c_str()})
        EXPECT_THROW(parse_json(bad), std::runtime_error) << bad.substr(0, 20);
}

// ---------------------------------------------------------------- schema

TEST(SettingsSchema, EveryGroupAndRowHasItsTextsKindAndRange) {
    const SettingsSchema& s = settings_schema();
    // The counts pin the schema, so adding or removing a group or row means changing these
    // numbers.
    ASSERT_EQ(s.groups.size(), 6u);
    ASSERT_EQ(s.settings.size(), 41u);
    std::set<std::string> ids;
    for (const SettingGroup& g : s.groups) {
        ids.insert(g.id);
        EXPECT_FALSE(g.en.empty() || g.pt.empty()) << g.id;
        // Only the "advanced" group starts collapsed.
        EXPECT_EQ(g.collapsed, g.id == "advanced") << g.id;
    }
    for (const SettingDescriptor& d : s.settings) {
        SCOPED_TRACE(d.key);
        EXPECT_TRUE(ids.count(d.group));
        EXPECT_FALSE(d.en.empty() || d.pt.empty() || d.hint_en.empty() || d.hint_pt.empty());
        EXPECT_TRUE(d.type == "number" || d.type == "bool" || d.type == "enum" || d.type == "text");
        bool number = d.type == "number";
        // A number row has both limits. No other kind may have both.
        EXPECT_EQ(d.has_min && d.has_max, number);
        if (number) {  // and the default the window restores is itself acceptable
            EXPECT_LT(d.min, d.max);
            EXPECT_EQ(!d.options.empty(), d.type == "enum");
            for (const SettingOption& o : d.options) EXPECT_FALSE(o.en.empty() || o.pt.empty());
            // A null result means the text is acceptable, so each number's default must lie in its
            // own range.
            EXPECT_EQ(check_number_text(d, d.def), nullptr) << d.def;
        }
    }
    EXPECT_EQ(descriptor("gain").def, "0");
    EXPECT_EQ(descriptor("mpc_code").def, "XXX");
    EXPECT_EQ(descriptor("pixel_width_mm").min, 0.0005);
    EXPECT_EQ(descriptor("focal_length_mm").pt, "Distância focal (mm)");
}

TEST(SettingsSchema, UnreadableDocumentGivesAnEmptyScreen) {
    // Empty text, truncated JSON, an array instead of an object, and a setting with only a group:
    // each gives an entirely empty schema, never a partial one.
    for (const char* doc : {"", "{\"groups\":[", "[]", "{\"settings\":[{\"group\":\"x\"}]}"}) {
        SettingsSchema s = parse_settings_schema(doc);
        EXPECT_TRUE(s.groups.empty() && s.settings.empty()) << doc;
    }
}

TEST(SettingsSchema, PreviewsAndTooltipsInBothLanguages) {
    const SettingDescriptor& trail = descriptor("trail_fit");
    EXPECT_EQ(option_label(trail, "-1", false), "Automatic");
    EXPECT_EQ(option_label(trail, "-1.0", true), "Automático");       // compared as numbers
    EXPECT_EQ(option_label(descriptor("catalog"), "9", false), "9");  // no such option
    EXPECT_EQ(option_label(descriptor("report_band"), "C", true), "C (sem filtro)");
    // An English tooltip is the hint, a line break, "default: " and the default. A number row then
    // adds its range as "[min … max]".
    EXPECT_EQ(setting_tooltip(descriptor("gain"), false),
              "0 = read from the FITS header (GAIN/EGAIN).\ndefault: 0  [0 … 1000]");
    set_language("pt", false);
    // A bool row has no range, so its tooltip ends with the default.
    EXPECT_EQ(setting_tooltip(descriptor("flip_horizontal"), true),
              "A imagem está espelhada esquerda–direita.\npadrão: 0");
    set_language("en", false);
}

// ------------------------------------------------------- typed numbers

TEST(NumberRows, TypedTextIsCheckedWhole) {
    // A hand-made number row with range 0 to 100, which avoids depending on the schema file.
    SettingDescriptor d;
    d.type = "number";
    d.has_min = d.has_max = true;
    d.min = 0;
    d.max = 100;
    SettingDescriptor whole = d;
    // An "int" row accepts only whole values: "2.0" passes, "2.5" does not.
    whole.type = "int";
    struct Case {
        const SettingDescriptor* row;
        const char* text;
        const char* message;
    } cases[] = {
        {&d, "42", nullptr},           {&d, "1e3", "out of range"},
        {&d, "12x", "not a number"},   {&d, "", "not a number"},
        {&d, "-3", "out of range"},    {&d, "inf", "not a number"},
        {&d, "nan", "not a number"},   {&d, "0x10", "not a number"},
        {&d, "1e400", "not a number"}, {&d, "5 ", "not a number"},
        {&d, " 5", nullptr},           {&d, "+.5", nullptr},
        {&d, "100", nullptr},          {&d, "100.0001", "out of range"},
        {&d, "7,5", "not a number"},   {&whole, "2.5", "not a number"},
        {&whole, "2.0", nullptr},
    };
    // Going by the cases, the whole text must be one finite decimal number. "1e3" parses but is
    // above 100. "1e400" overflows and counts as not a number, as do inf, nan, hex and a comma
    // decimal. A leading space is accepted but a trailing one is not. The limits are inclusive, so
    // "100" passes and "100.0001" fails.
    for (const auto& c : cases) {
        const char* got = check_number_text(*c.row, c.text);
        // A null result is compared as an empty string, so EXPECT_STREQ can check both kinds of
        // outcome.
        EXPECT_STREQ(got ? got : "", c.message ? c.message : "") << "'" << c.text << "'";
    }
    SettingDescriptor open = d;
    open.has_max = false;
    EXPECT_EQ(check_number_text(open, "1e9"), nullptr);  // only the limits the schema gives
}

TEST(NumberRows, InvalidTextKeepsTheSettingAndRestoreClearsIt) {
    const SettingDescriptor& ruwe = descriptor("plate_ruwe");  // 0 ... 100, default 1.4
    set_setting("plate_ruwe", "2");
    SettingEdits edits;
    // Invalid text leaves the stored setting alone. The text stays in the row's buffer together
    // with the reason.
    edits.edit(ruwe, "1e3");
    EXPECT_EQ(get_setting("plate_ruwe"), "2");
    ASSERT_NE(edits.pending("plate_ruwe"), nullptr);
    EXPECT_EQ(*edits.pending("plate_ruwe"), "1e3");
    EXPECT_STREQ(edits.message("plate_ruwe"), "out of range");
    // Each new edit replaces the message with the reason for the latest text.
    edits.edit(ruwe, "12x");
    EXPECT_STREQ(edits.message("plate_ruwe"), "not a number");
    EXPECT_EQ(get_setting("plate_ruwe"), "2");

    edits.edit(ruwe, "3.5");  // valid: stored at once, the buffer goes
    EXPECT_EQ(get_setting("plate_ruwe"), "3.5");
    EXPECT_EQ(edits.pending("plate_ruwe"), nullptr);

    EXPECT_FALSE(edits.can_restore(ruwe, "1.40"));  // equal to the default as numbers
    edits.edit(ruwe, "-1");
    EXPECT_TRUE(edits.can_restore(ruwe, "1.4"));  // an invalid edit is pending
    // Restore writes the default and drops both the pending buffer and its message.
    edits.restore(ruwe);
    EXPECT_EQ(get_setting("plate_ruwe"), "1.4");
    EXPECT_EQ(edits.message("plate_ruwe"), nullptr);

    const SettingDescriptor& observer = descriptor("observer");  // text: stored as typed
    edits.edit(observer, "J. Doe");
    EXPECT_EQ(get_setting("observer"), "J. Doe");

    // A pending invalid buffer is left in place before restore_all, to show that restore_all
    // clears it as well as the stored values.
    edits.edit(ruwe, "x");
    edits.restore_all(settings_schema());
    EXPECT_EQ(edits.pending("plate_ruwe"), nullptr);
    for (const SettingDescriptor& d : settings_schema().settings)
        EXPECT_EQ(get_setting(d.key), d.def) << d.key;
    // This also pins the focal length default text to the same "1000.0" that kFresh uses.
    EXPECT_EQ(get_setting("focal_length_mm"), "1000.0");
}

// -------------------------------------------------------------- profiles

TEST(ProfilesFile, ReadsWhatItWritesAndSkipsWhatItCannotRead) {
    // The fields are name, focal length in mm, pixel width and height in mm, flip flag and
    // observatory code.
    EquipmentProfile def{"Default", 1000, 0.009, 0.009, 0, "XXX"};
    // The file starts with a "current" line naming the chosen profile, then holds one
    // tab-separated line per profile in list order.
    EXPECT_EQ(format_profiles("Default", {def}),
              "current\tDefault\nDefault\t1000\t0.009\t0.009\t0\tXXX\n");
    // 0.009 mm is shown as 9.0 µm. The scale is 206265 × 0.009 / 1000 ≈ 1.856, shown as 1.86"/px.
    EXPECT_EQ(profile_row(def), "Default   ·   1000 mm · 9.0×9.0 µm · 1.86\"/px · XXX");

    ProfilesText t = parse_profiles(
        "C11\t2800\t0.00376\t0.00376\t1\tJ95\r\n"  // written on another system
        "current\tC11\n"
        "\n"
        "Short\t1000\t0.009\n"                   // an older or truncated line
        "Words\tlong\t0.009\t0.009\t0\tXXX\n"    // numbers that cannot be read
        "Extra\t500\t0.005\t0.006\t0\t\tmore\n"  // more fields, an empty code
        "\xff\xfe garbage \x01\n"
        "Trunc\t1000\t0.0");  // cut off in the middle
    EXPECT_TRUE(t.has_current);
    EXPECT_EQ(t.current, "C11");
    ASSERT_EQ(t.profiles.size(), 2u);
    EXPECT_EQ(t.profiles[0].name, "C11");
    EXPECT_EQ(t.profiles[0].focal_mm, 2800);
    EXPECT_EQ(t.profiles[0].flip, 1);
    EXPECT_EQ(t.profiles[0].code, "J95");
    EXPECT_EQ(t.profiles[1].name, "Extra");
    EXPECT_EQ(t.profiles[1].pixel_h_mm, 0.006);
    EXPECT_EQ(t.profiles[1].code, "");
    // The four skipped lines are Short, Words, the garbage line and Trunc. The blank line is not
    // counted.
    EXPECT_EQ(t.skipped, 4);
    // Formatting the parsed profiles and reading them back keeps both, so the format round-trips.
    EXPECT_EQ(parse_profiles(format_profiles(t.current, t.profiles)).profiles.size(), 2u);
}

TEST_F(ProfilesTest, StartUpAppliesTheCurrentProfileOnlyWhenItExists) {
    // The "current" line names a profile the file does not hold. The list still loads, but no
    // setting changes and the name stays "Default".
    fixture::write(file(), "current\tNone such\nC11\t2800\t0.00376\t0.00376\t1\tJ95\n");
    load_profiles();
    EXPECT_EQ(profiles().size(), 1u);
    EXPECT_EQ(get_setting("focal_length_mm"), "1000.0");  // no setting changed
    EXPECT_EQ(g_app.profile_name, "Default");

    fixture::write(file(), "current\tC11\nC11\t2800\t0.00376\t0.00376\t1\tJ95\n");
    load_profiles();
    // The profile's numbers are stored as the file's text, "2800" rather than "2800.0".
    EXPECT_EQ(get_setting("focal_length_mm"), "2800");
    EXPECT_EQ(get_setting("pixel_width_mm"), "0.00376");
    EXPECT_EQ(get_setting("flip_horizontal"), "1");
    EXPECT_EQ(get_setting("mpc_code"), "J95");
    EXPECT_EQ(g_app.profile_name, "C11");
    EXPECT_EQ(profiles_notice(), "");
    // A file with no bad lines makes no backup.
    EXPECT_FALSE(fs::exists(dir_ / "profiles.txt.bak"));
}

TEST_F(ProfilesTest, UnreadableLinesAreKeptInABackupBeforeAnyRewrite) {
    // "Old" has only three fields and the last line is garbage, so two lines cannot be read.
    const std::string original =
        "current\tC11\nC11\t2800\t0.00376\t0.00376\t0\tJ95\nOld\t1000\t0.009\n\x01\x02garbage";
    fixture::write(file(), original);
    load_profiles();  // applies C11, which rewrites the file
    // The backup holds the original bytes exactly, taken before the rewrite drops the bad lines.
    EXPECT_EQ(read_all(dir_ / "profiles.txt.bak"), original);
    EXPECT_EQ(read_all(file()), "current\tC11\nC11\t2800\t0.00376\t0.00376\t0\tJ95\n");
    EXPECT_EQ(profiles_notice(),
              "profiles.txt had lines that could not be read; they were skipped and the file was "
              "kept as profiles.txt.bak.");
    // The notice is also shown as the status text.
    EXPECT_EQ(g_app.status, profiles_notice());
}

TEST_F(ProfilesTest, SavingReplacesASameNamedProfileAndSwitchingAppliesIt) {
    set_setting("focal_length_mm", "2800");
    EXPECT_EQ(save_current_profile("C11"), "");
    set_setting("focal_length_mm", "530");
    set_setting("mpc_code", "Z80");
    EXPECT_EQ(save_current_profile("Refractor"), "");
    EXPECT_EQ(g_app.profile_name, "Refractor");
    set_setting("focal_length_mm", "2850");
    EXPECT_EQ(save_current_profile("C11"), "");  // replaces, one line, now last
    // The pixel sizes come from kFresh, and "Z80" carries over from the earlier set_setting, since
    // a save takes whatever the settings hold.
    EXPECT_EQ(read_all(file()),
              "current\tC11\nRefractor\t530\t0.0038\t0.0038\t0\tZ80\n"
              "C11\t2850\t0.0038\t0.0038\t0\tZ80\n");
    // After the replacement Refractor is first, so it is the profile applied here.
    apply_profile(profiles().front());
    EXPECT_EQ(get_setting("focal_length_mm"), "530");
    EXPECT_EQ(g_app.profile_name, "Refractor");
    // Applying a profile rewrites the file's "current" line; "current\tRefractor\n" is 18
    // characters.
    EXPECT_EQ(read_all(file()).substr(0, 18), "current\tRefractor\n");
}

TEST_F(ProfilesTest, BadNamesAndParametersChangeNothing) {
    EXPECT_EQ(save_current_profile("Kept"), "");
    const std::string before = read_all(file());
    // A tab, a line break, a control character, the reserved word "current" and an empty name are
    // each refused with the same message.
    for (std::string name : {std::string("a\tb"), std::string("line\nbreak"),
                             std::string("bell\x07"), std::string("current"), std::string()})
        EXPECT_EQ(save_current_profile(name),
                  "Invalid profile name — it cannot be “current” or hold tabs or control "
                  "characters.")
            << name;
    // Each case has one bad value: text that is not a number, a zero focal length, an empty pixel
    // height, a flip that is not a number, or a tab in the code.
    for (auto [key, value] : {std::pair{"focal_length_mm", "abc"},
                              {"focal_length_mm", "0"},
                              {"pixel_height_mm", ""},
                              {"flip_horizontal", "x"},
                              {"mpc_code", "X\tY"}}) {
        for (const auto& [k, v] : kFresh) set_setting(k, v);
        set_setting(key, value);
        EXPECT_EQ(save_current_profile("New"), "Invalid equipment parameters — profile not saved.")
            << key << "=" << value;
    }
    // None of the refusals touched the file, the list or the current name.
    EXPECT_EQ(read_all(file()), before);
    EXPECT_EQ(profiles().size(), 1u);
    EXPECT_EQ(g_app.profile_name, "Kept");

    // Separators are plain characters of a name: no path is made from it.
    for (const auto& [k, v] : kFresh) set_setting(k, v);
    for (const char* name : {"C11 / ASI533", "../../escape", "C:\\scope", "é \xff"})
        EXPECT_EQ(save_current_profile(name), "") << name;
    // Only profiles.txt exists, so none of those names became a path or file of its own.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"profiles.txt"}));
    load_profiles();
    // "Kept" plus the four separator names make five, and the last one saved is current.
    EXPECT_EQ(profiles().size(), 5u);
    EXPECT_EQ(g_app.profile_name, "é \xff");
}

TEST_F(ProfilesTest, RenameAndDelete) {
    EXPECT_EQ(save_current_profile("A"), "");
    EXPECT_EQ(save_current_profile("B"), "");
    // Renaming onto an existing name is refused.
    EXPECT_EQ(rename_profile("B", "A"), "A profile named A already exists.");
    EXPECT_EQ(rename_profile("B", "current"),
              "Invalid profile name — it cannot be “current” or hold tabs or control characters.");
    EXPECT_EQ(rename_profile("B", "C"), "");
    EXPECT_EQ(g_app.profile_name, "C");
    // Renaming the current profile also rewrites the "current" line; "current\tC\n" is 10
    // characters.
    EXPECT_EQ(read_all(file()).substr(0, 10), "current\tC\n");
    EXPECT_EQ(delete_profile("C"), "");
    // Deleting the current profile puts the name back to "Default".
    EXPECT_EQ(g_app.profile_name, "Default");
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(profiles()[0].name, "A");
    // Reloading shows that the deletion reached the file.
    load_profiles();
    EXPECT_EQ(profiles().size(), 1u);
}

// In a child process: every file may hold one byte, so each save runs out of
// room. True when nothing was lost or half changed.
bool save_on_a_full_disk(const fs::path& dir, const std::string& profiles_before) {
    // With SIGXFSZ ignored, going past the size limit makes the write fail with an error instead
    // of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{1, 1};
    // Soft and hard limits are both one byte, so any write beyond the first byte of a file fails.
    setrlimit(RLIMIT_FSIZE, &small);
    std::string problem = save_current_profile("Another name");
    // rfind at position 0 is a starts-with test; the message is Portuguese because the parent set
    // the language before the child ran. set_language("en") must return false because lang.txt
    // cannot be rewritten, and lang.txt must still read "pt\n". The folder must hold no temporary
    // files.
    return problem.rfind("Não foi possível salvar profiles.txt — o arquivo anterior foi mantido.",
                         0) == 0 &&
           read_all(dir / "profiles.txt") == profiles_before && profiles().size() == 1 &&
           g_app.profile_name == "Kept" && !set_language("en") &&
           read_all(dir / "lang.txt") == "pt\n" &&
           names_in(dir) == std::set<std::string>{"profiles.txt", "lang.txt"};
}

// A full disk in the middle of a save: the previous file stays whole, and
// the change the user asked for is not half made.
TEST_F(ProfilesTest, FullDiskKeepsThePreviousFiles) {
    EXPECT_EQ(save_current_profile("Kept"), "");
    // set_language is called here with one argument, and the child then expects lang.txt to hold
    // "pt\n".
    set_language("pt");
    const std::string profiles_before = read_all(file());
    // EXPECT_EXIT runs the check in a child process, so the file size limit and the signal setting
    // never reach the test runner. _Exit turns the result into the exit code without running exit
    // handlers.
    EXPECT_EXIT(std::_Exit(save_on_a_full_disk(dir_, profiles_before) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
    fs::path dir = fixture::scratch("app_atomic");
    fs::path f = dir / "x.txt";
    EXPECT_TRUE(write_file_atomically(f.string(), "first\n"));
    EXPECT_TRUE(write_file_atomically(f.string(), "second\n"));
    EXPECT_EQ(read_all(f), "second\n");
    std::string why;
    // A missing parent folder fails and fills in a reason.
    EXPECT_FALSE(write_file_atomically((dir / "no" / "x.txt").string(), "x", &why));
    EXPECT_FALSE(why.empty());
    fs::create_directories(dir / "taken");  // a folder where the file should go
    // A folder in place of the target file also makes the write fail.
    EXPECT_FALSE(write_file_atomically((dir / "taken").string(), "x", &why));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"x.txt", "taken"}));  // no temporary left
}
