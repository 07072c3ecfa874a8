/*
 * Looks at each path the user chose before a session starts and, at the first one it cannot use,
 * returns a translated message naming it instead of starting anything. check_inputs tests each
 * path in turn: first for a folder, then for a file that is not a plain file, then for one that
 * cannot be opened, and last for an image name that is neither FITS by its name nor SBIG by its
 * header. Other kinds pass on their name alone. open_user_files either hands all the paths to
 * start_with_files or puts the message on the status line and traces it as a refusal.
 */
#include "input_check.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app_state.h"
#include "file_listing.h"
#include "i18n.h"
#include "image/image_reader.h"
#include "session/input_files.h"
#include "session/json_text.h"

namespace fs = std::filesystem;

namespace orvane_app {

namespace {

// An SBIG file starts with a text header (up to 2048 bytes, ended by a NUL)
// whose lines give at least its Width and Height.
bool looks_like_sbig(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    char buf[2048];
    in.read(buf, sizeof buf);
    // A short file reads fewer bytes and gcount keeps only those; with no NUL in them, the whole
    // read counts as the header.
    std::string header(buf, static_cast<size_t>(in.gcount()));
    header = header.substr(0, header.find('\0'));
    bool width = false, height = false;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find_first_of("\r\n", start);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(start, end - start);
        // Any control byte other than tab, or a DEL, in a line means binary data rather than a
        // text header, and the file is refused at once.
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;  // binary: not a header
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            // Blanks around the key are cut, so "  Width = 1024" counts; the key names are matched
            // case-sensitively.
            key.erase(0, key.find_first_not_of(" \t"));
            key.erase(key.find_last_not_of(" \t") + 1);
            width = width || key == "Width";
            height = height || key == "Height";
        }
        start = end + 1;
    }
    return width && height;
}

// The message about a path from a translated format with one %s.
std::string refusal(const char* format, const std::string& path) {
    std::string name = display_text(fs::path(path).filename().string());
    // A path with no file-name part, such as one ending in a separator, is shown whole instead.
    if (name.empty()) name = display_text(path);
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, name.c_str());
    return buf;
}

}  // namespace

std::string check_inputs(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        auto unknown = [&] {
            return refusal(tr("Nothing was opened: %s is not a FITS or SBIG image, a .cfg, a "
                              "catalog or an orbit file."),
                           path);
        };
        std::error_code ec;
        fs::file_status st = fs::status(fs::path(path), ec);
        if (fs::is_directory(st))
            return refusal(tr("Nothing was opened: %s is a folder — drop the files inside it."),
                           path);
        // A pipe or a device could block the reader: only plain files are opened.
        if (fs::exists(st) && !fs::is_regular_file(st)) return unknown();
        // A status error, a missing file or a failed open all give the cannot-be-read message.
        if (ec || !fs::is_regular_file(st) || !std::ifstream(fs::path(path), std::ios::binary))
            return refusal(tr("Nothing was opened: %s cannot be read."), path);
        if (orvane::input_kind(path) == orvane::InputKind::Image && !orvane::is_fits_name(path) &&
            !looks_like_sbig(path))
            return unknown();
    }
    return std::string();
}

void open_user_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::string problem = check_inputs(paths);
    if (problem.empty()) {
        start_with_files(paths);
        return;
    }
    set_status(problem);
    trace_line("{\"refused\":\"" + orvane::json_escape(display_text(problem)) + "\"}");
}

}  // namespace orvane_app
