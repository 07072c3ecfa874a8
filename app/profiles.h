// Equipment profiles: named sets of focal length, pixel size, image flip and
// observatory code, kept in user_dir() + "profiles.txt".
//
// The file is text: the line "current\t" + the current profile's name, then
// one line per profile with six tab-separated fields (name, focal length mm,
// pixel width mm, pixel height mm, flip, observatory code), numbers written
// as "%g". The list lives on the UI thread; every change rewrites the file
// through write_file_atomically.
#pragma once

#include <string>
#include <vector>

namespace orvane_app {

struct EquipmentProfile {
    std::string name;
    double focal_mm = 0.0;
    double pixel_w_mm = 0.0;
    double pixel_h_mm = 0.0;
    int flip = 0;
    std::string code;
};

// The content of a profiles file. Lines that are not empty and give neither
// the current name nor a profile are counted in `skipped`.
struct ProfilesText {
    std::string current;
    bool has_current = false;
    std::vector<EquipmentProfile> profiles;
    int skipped = 0;
};
ProfilesText parse_profiles(const std::string& text);
std::string format_profiles(const std::string& current, const std::vector<EquipmentProfile>& list);

// The row shown for a profile: name, focal length, pixel size in µm, image
// scale in arcseconds per pixel and observatory code.
std::string profile_row(const EquipmentProfile& p);

// nullptr when the name may be used, else the (English) reason: empty, a tab,
// line break or other control character, or the word the file uses for the
// current name.
const char* profile_name_problem(const std::string& name);

// The profile list in file order.
std::vector<EquipmentProfile> profiles();
// Reads the file (a missing one leaves the list empty) and applies the
// current profile when it is in the list. A file with unreadable lines is
// first copied to "profiles.txt.bak", and profiles_notice() says so.
void load_profiles();
// Rewrites the file; false (with profiles_notice() set) when it could not be written.
bool save_profiles();
// Sets the five settings of a profile, makes it the current one and saves.
void apply_profile(const EquipmentProfile& p);

// The user's actions. Each returns "" on success, else the message to show
// (translated); nothing changes on failure.
std::string save_current_profile(const std::string& name);
std::string rename_profile(const std::string& from, const std::string& to);
std::string delete_profile(const std::string& name);

// The last warning about the profiles file (unreadable lines, failed save), or "".
std::string profiles_notice();

}  // namespace orvane_app
