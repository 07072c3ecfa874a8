// The file browser's window-free half: folder listings, paths, the selection
// rule and display names.
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

namespace orvane_app {

struct FolderEntry {
    std::string name;  // file name as stored (bytes, not necessarily UTF-8)
    std::string path;  // folder + "/" + name
    bool folder = false;
};

struct FolderListing {
    std::vector<FolderEntry> entries;  // folders first, then by name (byte order)
    bool readable = true;
    std::string error;  // why the folder could not be listed
};

// Lists a folder: names starting with "." are left out, and so are entries
// whose kind cannot be read (a broken symbolic link, an entry removed while
// listing); in folder mode only folders are listed. A folder that cannot be
// listed gives no entries, readable = false and the reason.
FolderListing list_folder(const std::string& folder, bool folders_only);

// An absolute, normalised folder path without a trailing separator (except
// the root itself).
std::string normal_folder(const std::string& folder);
// The parent folder; the root is its own parent.
std::string parent_folder(const std::string& folder);
// Where the browser starts: $HOME, else $USERPROFILE, else ".".
std::string start_folder();

// The text shown for a name: valid UTF-8 as it is, every byte that is not
// part of a valid UTF-8 character replaced by U+FFFD.
std::string display_text(const std::string& bytes);

// A click on a file (or on a folder in folder mode): without a modifier, or
// when several may not be chosen, the selection becomes that path; with one,
// the path joins it.
void click_selects(std::set<std::string>& selection, const std::string& path, bool multi,
                   bool modifier_held);

// The listing of the folder on show, read again only when the folder, the
// mode or the folder's modification time changes, or when asked to.
class FolderCache {
public:
    using Stamp = std::array<long long, 3>;
    const FolderListing& get(const std::string& folder, bool folders_only);
    void invalidate() { valid_ = false; }

private:
    bool valid_ = false;
    std::string folder_;
    bool folders_only_ = false;
    Stamp stamp_{};
    FolderListing listing_;
};

}  // namespace orvane_app
