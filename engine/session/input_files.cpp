/*
 * Routes a path to a kind of input by the lower-cased extension of its file name, and picks out
 * comet orbit files by name.
 */
#include "session/input_files.h"

#include <cctype>

namespace orvane {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string file_name_of(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

InputKind input_kind(const std::string& path) {
    const std::string name = file_name_of(path);
    // Only the file name is searched, so a dot in a folder name is ignored: "my.dir/image" is an
    // Image, and "scan.CFG" gives ".cfg".
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : lower(name.substr(dot));
    if (ext == ".cfg") return InputKind::Configuration;
    if (ext == ".txt" || ext == ".tsv") return InputKind::Catalogue;
    if (ext == ".dat") return InputKind::OrbitFile;
    return InputKind::Image;
}

bool is_comet_file(const std::string& path) {
    return lower(file_name_of(path)).find("comet") != std::string::npos;
}

}  // namespace orvane
