// orvane-ephem-table: writes the engine's Earth–Moon barycentre table as C++ source.
#include <cstdio>
#include <fstream>
#include <string>

#include "earth_fit.h"

// Writes OUTPUT.cpp.tmp first and renames it over OUTPUT.cpp only after the stream reports
// success, so a failed write leaves an existing output file as it was; exit code 2 marks wrong
// usage and 1 a write or rename failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-ephem-table OUTPUT.cpp\n");
        return 2;
    }
    const std::string text = orvane::ephem::table_source(orvane::ephem::fit_table());
    const std::string tmp = std::string(argv[1]) + ".tmp";
    {
        // The enclosing block closes the file before rename moves it.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good()) {
            std::fprintf(stderr, "orvane-ephem-table: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "orvane-ephem-table: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
