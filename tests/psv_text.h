// Reading pipe-separated report text in the tests: lines, fields and trimmed values.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace psv_text {

// The lines of a text, without their LF or CR LF.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// The "|"-separated fields of a line, as written (a trailing "|" ends an empty last field).
inline std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string c;
    while (std::getline(in, c, '|')) out.push_back(c);
    if (!line.empty() && line.back() == '|') out.push_back("");
    return out;
}

inline std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace psv_text
