// The files a user hands over (dropped, chosen or named on the command line), routed by
// their extension as the window program and the command-line program both do.
#pragma once

#include <string>

namespace orvane {

enum class InputKind {
    Configuration,  // key=value settings
    Catalogue,      // reference catalogue table
    OrbitFile,      // MPCORB.DAT or COMET.DAT
    Image,          // FITS or SBIG
};

// The kind of file `path` names by its extension (from the last "." of the file name),
// compared lower-cased: ".cfg" a configuration, ".txt" or ".tsv" a reference catalogue,
// ".dat" an orbit file, anything else (no extension included) an image.
InputKind input_kind(const std::string& path);

// True for an orbit file whose lower-cased file name contains "comet" (COMET.DAT); any
// other orbit file is read as MPCORB.DAT.
bool is_comet_file(const std::string& path);

// The file name of a path: the text after its last "/" or "\".
std::string file_name_of(const std::string& path);

}  // namespace orvane
