/*
 * Keeps the equipment-profile list in memory under g_app.lock, reads and writes it as
 * tab-separated text in the user folder, and applies a profile by copying its five values into the
 * settings. load_profiles fills the list at start-up and first copies a file with unreadable lines
 * to a backup, because any later save would drop those lines. Each later change (save, rename,
 * delete) snapshots the list and the current name, edits them, and calls save_or_undo, which
 * restores the snapshot when the atomic write fails. Two notices are kept: one about the file as
 * read at start-up, and one about failing saves, which takes precedence.
 */
#include "profiles.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <mutex>
#include <sstream>

#include "app_state.h"
#include "atomic_file.h"
#include "file_listing.h"
#include "i18n.h"
#include "session/json_text.h"
#include "settings_model.h"

namespace fs = std::filesystem;

namespace orvane_app {

namespace {

const char* const kFileName = "profiles.txt";
const char* const kBackupName = "profiles.txt.bak";

// Guarded by g_app.lock.
std::vector<EquipmentProfile> g_profiles;
std::string g_load_notice;  // about the file as it was read at start-up
std::string g_save_notice;  // about the last save, while it keeps failing

// Every tab splits, and empty fields are kept: "a\t\tb" gives three fields and a line without a
// tab gives one. The result is never empty, and parse_profiles relies on that when it reads f[0].
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// A number at the start of a text, as the standard string-to-double reads it.
bool read_number(const std::string& text, double& v) { return scan_decimal(text, v) > 0; }

// An integer at the start of a text (after blanks), as the standard string-to-int reads it.
bool read_int(const std::string& text, int& v) {
    // from_chars does not accept a leading '+', so one is skipped here. The read succeeds only
    // when at least one digit was taken, so "1x" reads 1. An out-of-range value returns an error
    // code and fails.
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    if (text[i] == '+') ++i;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr != text.data() + i;
}

std::string format_g(double v) {
    std::ostringstream s;
    // The classic locale keeps the decimal point as '.', whatever the user's locale, so
    // read_number reads the text back. The default precision is 6 significant digits, so 1234567
    // is written as "1.23457e+06".
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

// The bytes caught here include tab, CR and LF, so a string that passes cannot split a field or a
// line of the file. Bytes of 0x80 and above (UTF-8) pass.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string file_path() { return user_dir() + kFileName; }

// Notes a change in the trace, with the focal length in use after it.
void trace_profile(const char* event, const std::string& name) {
    trace_line(std::string("{\"profile\":\"") + orvane::json_escape(display_text(name)) +
               "\",\"event\":\"" + event + "\",\"focal_length_mm\":\"" +
               orvane::json_escape(get_setting("focal_length_mm")) + "\"}");
}

std::string could_not_save(const std::string& name, const std::string& why) {
    char buf[512];
    // The translated format has one %s. The message is cut at 511 bytes before the reason is
    // appended.
    std::snprintf(buf, sizeof buf, tr("Could not save %s — the previous file is kept."),
                  name.c_str());
    return std::string(buf) + " (" + why + ")";
}

// The five settings of a profile, and its name as the current one.
void use_profile(const EquipmentProfile& p) {
    // The mutex is recursive, so callers that already hold g_app.lock, such as
    // save_current_profile, can call this.
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    set_setting_number("focal_length_mm", p.focal_mm);
    set_setting_number("pixel_width_mm", p.pixel_w_mm);
    set_setting_number("pixel_height_mm", p.pixel_h_mm);
    set_setting_number("flip_horizontal", p.flip);
    set_setting("mpc_code", p.code);
    g_app.profile_name = p.name;
}

// Saves a change of the list; when the file cannot be written, the list and
// the current name go back to what they were and the message is returned.
std::string save_or_undo(std::vector<EquipmentProfile> before, std::string before_name) {
    // The caller must hold g_app.lock. On failure save_profiles has already set g_save_notice, and
    // that text is what is returned.
    if (save_profiles()) return std::string();
    g_profiles = std::move(before);
    g_app.profile_name = std::move(before_name);
    return g_save_notice;
}

}  // namespace

ProfilesText parse_profiles(const std::string& text) {
    ProfilesText out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
        if (line.empty()) continue;
        std::vector<std::string> f = split_tabs(line);
        // "current" with no tab gives an empty name, and a later "current" line overrides an
        // earlier one. profile_name_problem rejects "current" as a profile name, so a profile line
        // cannot be taken for this one.
        if (f[0] == "current") {
            out.current = f.size() > 1 ? f[1] : std::string();
            out.has_current = true;
            continue;
        }
        EquipmentProfile p;
        // Fields after the sixth are ignored. The numbers are not checked for sign here, only for
        // being readable.
        if (f.size() < 6 || f[0].empty() || !read_number(f[1], p.focal_mm) ||
            !read_number(f[2], p.pixel_w_mm) || !read_number(f[3], p.pixel_h_mm) ||
            !read_int(f[4], p.flip)) {
            ++out.skipped;
            continue;
        }
        p.name = f[0];
        p.code = f[5];
        out.profiles.push_back(std::move(p));
    }
    return out;
}

std::string format_profiles(const std::string& current, const std::vector<EquipmentProfile>& list) {
    // The current line is always written first, even when the name is empty, so parse_profiles
    // sets has_current on the next read.
    std::string out = "current\t" + current + "\n";
    for (const EquipmentProfile& p : list)
        out += p.name + "\t" + format_g(p.focal_mm) + "\t" + format_g(p.pixel_w_mm) + "\t" +
               format_g(p.pixel_h_mm) + "\t" + std::to_string(p.flip) + "\t" + p.code + "\n";
    return out;
}

std::string profile_row(const EquipmentProfile& p) {
    char buf[512];
    // 206264.8 is arcseconds per radian, and pixel/focal is the angle of one pixel in radians:
    // 0.0038 mm / 1000 mm × 206264.8 ≈ 0.78″/px. A focal length of 0 or less shows a scale of 0.
    double scale = p.focal_mm > 0 ? p.pixel_w_mm / p.focal_mm * 206264.8 : 0.0;
    std::snprintf(buf, sizeof buf, "%s   ·   %.0f mm · %.1f×%.1f µm · %.2f\"/px · %s",
                  p.name.c_str(), p.focal_mm, p.pixel_w_mm * 1000.0, p.pixel_h_mm * 1000.0, scale,
                  p.code.c_str());
    return buf;
}

const char* profile_name_problem(const std::string& name) {
    // The reason is English; callers pass it through tr.
    if (name.empty() || name == "current" || has_control(name))
        return "Invalid profile name — it cannot be “current” or hold tabs or control characters.";
    return nullptr;
}

std::vector<EquipmentProfile> profiles() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    return g_profiles;
}

std::string profiles_notice() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // While saves keep failing, their notice hides the start-up one.
    return g_save_notice.empty() ? g_load_notice : g_save_notice;
}

void load_profiles() {
    std::string text;
    bool found = false;
    {
        // The file is read in binary, so CRs reach parse_profiles, which strips them. A missing
        // file leaves found false, which gives an empty list and no backup.
        std::ifstream in(fs::path(file_path()), std::ios::binary);
        if (in) {
            found = true;
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    ProfilesText parsed = found ? parse_profiles(text) : ProfilesText{};
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    g_profiles = parsed.profiles;
    g_load_notice.clear();
    g_save_notice.clear();
    // Starts true, so when nothing was skipped the current profile is applied through
    // apply_profile, which also saves.
    bool kept = true;
    if (parsed.skipped > 0) {
        // The next save drops what could not be read: keep the file as it was.
        std::string why;
        // The backup is written before anything can rewrite profiles.txt, and it goes through the
        // same atomic write as the main file.
        kept = write_file_atomically(user_dir() + kBackupName, text, &why);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      tr("%s had lines that could not be read; they were skipped and the file "
                         "was kept as %s."),
                      kFileName, kBackupName);
        g_load_notice = kept ? std::string(buf) : could_not_save(kBackupName, why);
        set_status(g_load_notice);
    }
    // Only the first profile whose name matches is applied. Without a "current" line or a match,
    // the settings are left as they are.
    for (const EquipmentProfile& p : g_profiles)
        if (parsed.has_current && p.name == parsed.current) {
            if (kept) {
                // apply_profile rewrites the file without the skipped lines, which is only done
                // once their backup exists.
                apply_profile(EquipmentProfile(p));
            } else {  // without a copy, leave the file as it is
                // Here the settings and name change but the file is not rewritten, so the
                // unreadable lines stay on disk.
                use_profile(EquipmentProfile(p));
                trace_profile("applied", p.name);
            }
            break;
        }
}

bool save_profiles() {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    std::string why;
    // The current line takes g_app.profile_name, not the name read from the file.
    if (write_file_atomically(file_path(), format_profiles(g_app.profile_name, g_profiles), &why)) {
        g_save_notice.clear();
        return true;
    }
    g_save_notice = could_not_save(kFileName, why);
    set_status(g_save_notice);
    return false;
}

void apply_profile(const EquipmentProfile& p) {
    use_profile(p);
    save_profiles();  // before the trace, which may be followed by a read of the file
    trace_profile("applied", p.name);
}

std::string save_current_profile(const std::string& name) {
    // The name is checked before the lock is taken; the reason is translated here.
    if (const char* problem = profile_name_problem(name)) return tr(problem);
    EquipmentProfile p;
    p.name = name;
    p.code = get_setting("mpc_code");
    // The profile is built from the current settings, which must read as numbers with positive
    // lengths. A NaN fails the !(x > 0) tests.
    if (!read_number(get_setting("focal_length_mm"), p.focal_mm) ||
        !read_number(get_setting("pixel_width_mm"), p.pixel_w_mm) ||
        !read_number(get_setting("pixel_height_mm"), p.pixel_h_mm) ||
        !read_int(get_setting("flip_horizontal"), p.flip) || !(p.focal_mm > 0) ||
        !(p.pixel_w_mm > 0) || !(p.pixel_h_mm > 0) || has_control(p.code))
        return tr("Invalid equipment parameters — profile not saved.");
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    std::vector<EquipmentProfile> before = g_profiles;
    std::string before_name = g_app.profile_name;
    // A profile with the same name is replaced: the old one is removed and the new one is
    // appended, so it moves to the end of the file order.
    std::erase_if(g_profiles, [&](const EquipmentProfile& q) { return q.name == name; });
    g_profiles.push_back(p);
    // The new profile becomes current before the save, so the file's "current" line names it. Its
    // values came from the settings, so on failure only the name and list need restoring.
    use_profile(p);
    std::string problem = save_or_undo(std::move(before), std::move(before_name));
    if (problem.empty()) trace_profile("saved", name);
    return problem;
}

std::string rename_profile(const std::string& from, const std::string& to) {
    if (const char* problem = profile_name_problem(to)) return tr(problem);
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    // Renaming to the same name is allowed and just rewrites the file. A name from no profile
    // changes nothing but still saves.
    if (to != from)
        for (const EquipmentProfile& q : g_profiles)
            if (q.name == to) {
                char buf[512];
                std::snprintf(buf, sizeof buf, tr("A profile named %s already exists."),
                              display_text(to).c_str());
                return buf;
            }
    std::vector<EquipmentProfile> before = g_profiles;
    std::string before_name = g_app.profile_name;
    for (EquipmentProfile& q : g_profiles)
        if (q.name == from) q.name = to;
    if (g_app.profile_name == from) g_app.profile_name = to;
    std::string problem = save_or_undo(std::move(before), std::move(before_name));
    if (problem.empty()) trace_profile("renamed", to);
    return problem;
}

std::string delete_profile(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    std::vector<EquipmentProfile> before = g_profiles;
    std::string before_name = g_app.profile_name;
    std::erase_if(g_profiles, [&](const EquipmentProfile& q) { return q.name == name; });
    // Deleting the current profile leaves the settings as they are and only sets the current name
    // to "Default".
    if (g_app.profile_name == name) g_app.profile_name = "Default";
    std::string problem = save_or_undo(std::move(before), std::move(before_name));
    if (problem.empty()) trace_profile("deleted", name);
    return problem;
}

}  // namespace orvane_app
