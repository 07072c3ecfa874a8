/*
 * Reads a folder into a sorted FolderListing, turns paths into absolute normalised folders, makes
 * raw file names displayable and applies the browser's selection rule. FolderCache sits in front
 * of list_folder. Each get takes a stamp of the folder, from stat or, on Windows, from its last
 * write time. It lists the folder again only when that stamp, the folder or the mode differs from
 * the last call, or after invalidate.
 */
#include "file_listing.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace orvane_app {

FolderListing list_folder(const std::string& folder, bool folders_only) {
    FolderListing out;
    std::error_code ec;
    // Not skip_permission_denied: that would show a folder one may not read as empty.
    fs::directory_iterator it(fs::path(folder), ec);
    if (ec) {
        out.readable = false;
        out.error = ec.message();
        return out;
    }
    std::string base = folder;
    // The separator is added only when missing, so the root "/" gives "/name" rather than
    // "//name".
    if (base.empty() || base.back() != '/') base += '/';
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // keep what was read before the fault
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code kind_ec;
        // Follows symbolic links; the kind of a plain entry comes with the listing.
        bool is_folder = it->is_directory(kind_ec);
        if (kind_ec) continue;
        if (folders_only && !is_folder) continue;
        out.entries.push_back({name, base + name, is_folder});
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) {
                  // Folders sort first; within each group std::string comparison orders names by
                  // bytes, so "Zeta" comes before "alpha".
                  if (a.folder != b.folder) return a.folder;
                  return a.name < b.name;
              });
    return out;
}

std::string normal_folder(const std::string& folder) {
    std::error_code ec;
    // An empty path stands for the working folder; if absolute fails, the path is kept as given
    // and only normalised.
    fs::path p = fs::absolute(fs::path(folder.empty() ? "." : folder), ec);
    if (ec) p = fs::path(folder);
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

std::string parent_folder(const std::string& folder) {
    std::string f = normal_folder(folder);
    fs::path parent = fs::path(f).parent_path();
    return parent.empty() ? f : normal_folder(parent.string());
}

std::string start_folder() {
    for (const char* var : {"HOME", "USERPROFILE"})
        if (const char* v = std::getenv(var); v && *v) return normal_folder(v);
    return normal_folder(".");
}

std::string display_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
        // and 11110xxx gives 4. A stray continuation byte, or 0xF8 and above, gives 0, which
        // counts as invalid. For C3 A9: C3 >> 5 is 6, so the length is 2 and the code point is
        // (0x03 << 6) | 0x29 = 0xE9.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len > 0 && i + len <= s.size();
        unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not valid either.
        static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is the smallest code point each length may carry: C0 80 decodes to 0, which is
        // below 0x80, so it is refused.
        if (ok && (cp < kMin[len] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)) ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void click_selects(std::set<std::string>& selection, const std::string& path, bool multi,
                   bool modifier_held) {
    if (!multi || !modifier_held) selection.clear();
    selection.insert(path);
}

namespace {

// Changes whenever the folder's entries or its permissions change.
FolderCache::Stamp folder_stamp(const std::string& folder) {
#if !defined(_WIN32)
    struct stat st;
    // The inode differs when another folder takes this one's path. A failed stat gives -1s, which
    // differ from the stamp of a folder that could be read, so a folder that vanishes or comes
    // back is listed again.
    if (stat(folder.c_str(), &st) != 0) return {-1, -1, -1};
    return {static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec),
            static_cast<long long>(st.st_ino)};
#else
    std::error_code ec;
    auto t = fs::last_write_time(fs::path(folder), ec);
    return {ec ? -1 : static_cast<long long>(t.time_since_epoch().count()), 0, 0};
#endif
}

}  // namespace

const FolderListing& FolderCache::get(const std::string& folder, bool folders_only) {
    Stamp stamp = folder_stamp(folder);
    if (!valid_ || folder != folder_ || folders_only != folders_only_ || stamp != stamp_) {
        listing_ = list_folder(folder, folders_only);
        folder_ = folder;
        folders_only_ = folders_only;
        stamp_ = stamp;
        valid_ = true;
    }
    return listing_;
}

}  // namespace orvane_app
