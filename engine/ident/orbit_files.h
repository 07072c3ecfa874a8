// Readers of the Minor Planet Center's orbit files: MPCORB.DAT (asteroids, one orbit per line
// of at least 103 characters) and COMET.DAT (comets, lines of at least 100 characters), both
// in fixed columns. Good lines become Orbit records; every other line is skipped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ident/orbit.h"

namespace orvane {

// Value of a packed digit: 0-9, A = 10 ... Z = 35, a = 36 ... z = 61; -1 for anything else.
int packed_digit(char c);

// TT Julian date of 0h on the date of a five-character packed epoch ("K245N" = 2024 May 23);
// false for a text that is not one.
bool packed_epoch_jd(std::string_view packed, double& jd);

// "2004 AB12" for the packed provisional designation "K04A12B"; "" when the text is not one.
std::string unpack_provisional(std::string_view packed);

// One line of each file; false when the line holds no acceptable orbit (`out` may then be
// partly filled). Lines may end in CR or LF.
bool parse_mpcorb_line(std::string_view line, Orbit& out);
bool parse_comet_line(std::string_view line, Orbit& out);

// Appends the orbits of a file to `out`. A file that cannot be opened adds nothing.
OrbitFileCount read_orbit_file(const std::string& path, bool comets, std::vector<Orbit>& out);

// Empties the list, then reads the MPCORB file when its path is not empty, then the COMET
// file when its path is not empty, and prepares every orbit for propagation.
void load_orbit_files(OrbitList& list, const std::string& mpcorb_path, const std::string& comet_path);

}  // namespace orvane
