// orvane-cli: reduces a night's images in one go, like the application's session run,
// and writes the results document, the detections of every frame and the run log.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "astrometry/catalog.h"
#include "header_hints.h"
#include "orvane_engine.h"
#include "reports/formats.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace {

enum Exit { kOk = 0, kRunFailed = 1, kBadInput = 2 };

const char* kUsage =
    "Usage: orvane-cli [options] FILE...\n"
    "       orvane-cli --example [--out DIR]\n"
    "\n"
    "Measure the sky. Find what moves.\n"
    "Reduces two or more exposures of one field: detects and measures the sources, solves\n"
    "each plate against a reference catalogue and finds what moved between the images.\n"
    "\n"
    "FILE arguments are routed by their extension:\n"
    "  .cfg              configuration (key=value lines)\n"
    "  .txt, .tsv        reference catalogue (VizieR tab-separated or fixed-width table)\n"
    "  .dat              orbit file (MPCORB.DAT, COMET.DAT)\n"
    "  anything else     image (.fit, .fts, .fits: FITS; otherwise SBIG)\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE       configuration file (key=value lines)\n"
    "  -k, --catalog FILE      reference catalogue file; orvane-cli does not download one\n"
    "      --ra TEXT           field centre right ascension: \"h m s\", or degrees\n"
    "      --dec TEXT          field centre declination: \"d m s\", or degrees\n"
    "                          (without them the first image's header is used:\n"
    "                          OBJCTRA/OBJCTDEC or CRVAL1/CRVAL2)\n"
    "  -s, --set KEY=VALUE     set one setting (applied after the configuration files\n"
    "                          and the header hints); may be repeated\n"
    "      --dark FILE         dark frame subtracted from every image\n"
    "      --flat FILE         flat field applied to every image\n"
    "      --designation TEXT  designation given to every moving object found\n"
    "  -o, --out DIR           output folder (default: orvane-output)\n"
    "      --example           run the example data set bundled with the program\n"
    "  -q, --quiet             no progress messages\n"
    "  -h, --help              this text\n"
    "\n"
    "The output folder receives results.json (all frames and moving objects),\n"
    "detections_NN.json (the detections of frame NN), run.log (the run log) and the\n"
    "reports when they can be written.\n"
    "Exit status: 0 success, 1 the run failed or no plate was solved, 2 bad input.\n";

bool g_quiet = false;

void progress(const std::string& text) {
    if (!g_quiet) std::cerr << "orvane-cli: " << text << "\n";
}

int fail(int code, const std::string& text) {
    std::cerr << "orvane-cli: " << text << "\n";
    return code;
}

std::string lower_extension(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::string file_name(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool readable_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream f(path, std::ios::binary);
    return f.good();
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    return !f.fail();
}

// The "error" member of the engine's error document, unescaped for the terminal.
std::string error_message(const std::string& doc) {
    const std::string key = "\"error\":\"";
    size_t p = doc.find(key);
    if (p == std::string::npos) return doc.empty() ? "the run failed without a message" : doc;
    std::string out;
    for (size_t i = p + key.size(); i < doc.size(); ++i) {
        char c = doc[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < doc.size()) {
            char n = doc[++i];
            switch (n) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'u': i += 4; out += '?'; break;
                default: out += n;
            }
        } else {
            out += c;
        }
    }
    return out;
}

fs::path program_dir(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.parent_path();
    fs::path p = fs::absolute(argv0 ? argv0 : "", ec);
    return p.parent_path();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(text);
    while (std::getline(in, cur, sep))
        if (!cur.empty()) parts.push_back(cur);
    return parts;
}

struct Options {
    std::vector<std::string> images, configs, orbit_files;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string catalog, ra, dec, dark, flat, designation, out = "orvane-output";
    bool example = false;
    bool help = false;
};

// Routes a file argument by its extension, as files chosen in the application are.
void route_file(Options& o, const std::string& path) {
    std::string e = lower_extension(path);
    if (e == ".cfg")
        o.configs.push_back(path);
    else if (e == ".txt" || e == ".tsv")
        o.catalog = path;
    else if (e == ".dat")
        o.orbit_files.push_back(path);
    else
        o.images.push_back(path);
}

// Returns an error text, or "" when the arguments are usable.
std::string parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& dst) -> bool {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--example") {
            o.example = true;
        } else if (a == "-q" || a == "--quiet") {
            g_quiet = true;
        } else if (a == "-c" || a == "--config") {
            if (!value(v)) return "missing file after " + a;
            o.configs.push_back(v);
        } else if (a == "-k" || a == "--catalog") {
            if (!value(o.catalog)) return "missing file after " + a;
        } else if (a == "--ra") {
            if (!value(o.ra)) return "missing text after " + a;
        } else if (a == "--dec") {
            if (!value(o.dec)) return "missing text after " + a;
        } else if (a == "--dark") {
            if (!value(o.dark)) return "missing file after " + a;
        } else if (a == "--flat") {
            if (!value(o.flat)) return "missing file after " + a;
        } else if (a == "--designation") {
            if (!value(o.designation)) return "missing text after " + a;
        } else if (a == "-o" || a == "--out") {
            if (!value(o.out)) return "missing folder after " + a;
        } else if (a == "-s" || a == "--set") {
            if (!value(v)) return "missing KEY=VALUE after " + a;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return "expected KEY=VALUE after " + a + ", got '" + v + "'";
            o.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--") {
            for (++i; i < argc; ++i) route_file(o, argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a;
        } else {
            route_file(o, a);
        }
    }
    if (o.out.empty()) return "the output folder name is empty";
    return "";
}

// "" when the field-centre texts read as a position, else what is wrong with them. The run
// reads a text without any number as 0, which would send it to the wrong part of the sky.
std::string field_centre_problem(const std::string& ra, const std::string& dec) {
    auto has_digit = [](const std::string& t) {
        for (char c : t)
            if (c >= '0' && c <= '9') return true;
        return false;
    };
    if (!has_digit(ra)) return "Field centre not understood: right ascension '" + ra + "'";
    if (!has_digit(dec)) return "Field centre not understood: declination '" + dec + "'";
    const double r = orvane::parse_field_ra(ra.c_str());
    const double d = orvane::parse_field_dec(dec.c_str());
    if (!std::isfinite(r)) return "Field centre not understood: right ascension '" + ra + "'";
    if (!std::isfinite(d) || d < -90.0 || d > 90.0)
        return "Field centre not understood: declination '" + dec + "' (must lie within ±90°)";
    return "";
}

// Settings, images, catalogue and field centre of the bundled example.
int prepare_example(Session* s, Options& o, const char* argv0) {
    fs::path folder = program_dir(argv0) / "assets" / "example";
    fs::path cfg = folder / "example.cfg";
    if (!readable_file(cfg.string())) return fail(kBadInput, "Example files not found: " + cfg.string());
    engine_load_config(s, cfg.string().c_str());
    std::string images = engine_get_setting(s, "example_images");
    for (const auto& part : split(images, ';')) o.images.push_back((folder / part).string());
    std::string cat = engine_get_setting(s, "example_catalog");
    if (!cat.empty()) o.catalog = (folder / cat).string();
    if (o.ra.empty()) o.ra = engine_get_setting(s, "example_ra");
    if (o.dec.empty()) o.dec = engine_get_setting(s, "example_dec");
    progress("example data set in " + folder.string());
    return kOk;
}

// One line per mover found: first position, motion, mean magnitude and the images it is on.
void print_movers(const Session& s) {
    char buf[256];
    for (size_t k = 0; k < s.movers.size(); ++k) {
        const orvane::Mover& mv = s.movers[k];
        if (mv.measurements.empty()) continue;
        double mag = 0.0;
        int nmag = 0;
        std::string images;
        for (const auto& m : mv.measurements) {
            if (std::isfinite(m.mag)) {
                mag += m.mag;
                ++nmag;
            }
            images += " " + std::to_string(m.frame + 1);
        }
        char mag_text[32] = "?";
        if (nmag > 0) std::snprintf(mag_text, sizeof mag_text, "%.1f", mag / nmag);
        const orvane::Measurement& first = mv.measurements.front();
        std::snprintf(buf, sizeof buf, "  %zu  %s %s  %.2f\"/min  PA %.0f  mag %s  images%s\n", k + 1,
                      orvane::format_ra(first.ra, false).c_str(), orvane::format_dec(first.dec, false).c_str(),
                      mv.rate, mv.position_angle, mag_text, images.c_str());
        std::cout << buf;
    }
}

int run(int argc, char** argv) {
    Options o;
    std::string err = parse_args(argc, argv, o);
    if (o.help) {
        std::cout << kUsage;
        return kOk;
    }
    if (!err.empty()) return fail(kBadInput, err + " (see orvane-cli --help)");
    if (o.example && (!o.images.empty() || !o.configs.empty()))
        return fail(kBadInput, "--example takes no image or configuration files");

    struct Handle {
        Session* s = engine_create();
        ~Handle() { engine_destroy(s); }
    } h;
    Session* s = h.s;
    if (!s) return fail(kRunFailed, "the engine could not be created");

    for (const auto& c : o.configs) {
        if (!readable_file(c)) return fail(kBadInput, "Configuration file unreadable: " + c);
        engine_load_config(s, c.c_str());
        progress("settings from " + c);
    }
    if (o.example) {
        int rc = prepare_example(s, o, argc > 0 ? argv[0] : nullptr);
        if (rc != kOk) return rc;
    }

    // Step "Images".
    if (o.images.empty()) return fail(kBadInput, "No images — add at least two exposures of the same field");
    for (const auto& p : o.images) {
        if (!readable_file(p)) return fail(kBadInput, "Image unreadable: " + p + " — file not found or not readable");
        engine_add_image(s, p.c_str());
    }
    progress(std::to_string(o.images.size()) +
             (o.images.size() < 3 ? " image(s) — motion needs 3+" : " images"));

    // Header hints for the field centre and the equipment (not for the example).
    if (!o.example) {
        try {
            std::string hints = orvane_cli::apply_header_hints(s, o.ra, o.dec);
            if (!hints.empty()) progress("from the header of " + file_name(o.images[0]) + ":" + hints);
        } catch (const std::exception& e) {
            return fail(kBadInput, std::string("Error: ") + e.what() + " (in " + o.images[0] + ")");
        }
    }
    for (const auto& [k, v] : o.sets) engine_set_setting(s, k.c_str(), v.c_str());

    // Step "Reference catalog".
    if (o.ra.empty() || o.dec.empty())
        return fail(kBadInput,
                    "Enter the field centre: give --ra and --dec (the first image's header has "
                    "neither OBJCTRA/OBJCTDEC nor CRVAL1/CRVAL2)");
    const std::string centre_problem = field_centre_problem(o.ra, o.dec);
    if (!centre_problem.empty())
        return fail(kBadInput, centre_problem + " — give \"h m s\" / \"d m s\" or degrees");
    if (o.catalog.empty())
        return fail(kBadInput,
                    "No catalogue file given — orvane-cli does not download catalogues; pass a "
                    "Gaia DR3 TSV file (VizieR table) with --catalog FILE");
    if (!readable_file(o.catalog)) return fail(kBadInput, "Catalogue file unreadable: " + o.catalog);
    if (!o.orbit_files.empty()) {
        std::string mpcorb, comet;
        for (const auto& p : o.orbit_files) {
            if (!readable_file(p)) return fail(kBadInput, "Orbit file unreadable: " + p);
            std::string n = file_name(p);
            for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            (n.find("comet") != std::string::npos ? comet : mpcorb) = p;
        }
        int n = engine_load_orbits(s, mpcorb.c_str(), comet.c_str());
        progress(std::to_string(n) + " orbits loaded (offline identification)");
    }
    if (!o.dark.empty() && engine_set_dark(s, o.dark.c_str()) != 1)
        return fail(kBadInput, "Dark frame unreadable: " + o.dark);
    if (!o.flat.empty() && engine_set_flat(s, o.flat.c_str()) != 1)
        return fail(kBadInput, "Flat field unreadable: " + o.flat);

    fs::path out(o.out);
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out, ec))
        return fail(kBadInput, "Output folder cannot be created: " + o.out);

    // Step "Astrometric plate".
    progress("catalogue " + o.catalog);
    progress("field centre " + o.ra + " / " + o.dec);
    progress("Reducing the plates…");
    auto t0 = std::chrono::steady_clock::now();
    int movers = engine_run(s, o.catalog.c_str(), o.ra.c_str(), o.dec.c_str(), o.designation.c_str());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (movers < 0) {
        std::string doc = engine_last_json(s);
        if (!doc.empty()) write_file(out / "error.json", doc);
        return fail(kRunFailed, "Error: " + error_message(doc));
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "reduced in %.2f s", secs);
    progress(buf);

    // Outputs: results document, detections per frame, run log and the reports.
    int nframes = engine_frame_count(s);
    bool written = write_file(out / "results.json", engine_last_json(s));
    for (int f = 0; f < nframes; ++f) {
        std::snprintf(buf, sizeof buf, "detections_%02d.json", f + 1);
        written = write_file(out / buf, engine_detections_json(s, f)) && written;
    }
    std::string log;
    for (const auto& line : s->log) log += line + "\n";
    written = write_file(out / "run.log", log) && written;
    const std::pair<int, const char*> reports[] = {
        {0, "ADESReport.psv"}, {2, "MPCReport.txt"}, {1, "PhotReport.txt"}};
    for (const auto& [kind, name] : reports) {
        std::string text = engine_report(s, kind);
        if (!text.empty()) written = write_file(out / name, text) && written;
    }
    if (!written) return fail(kRunFailed, "Could not write the results into " + o.out);

    // Per-image summary: the run log's per-image lines, then what was found.
    int solved = 0;
    std::cout << "Images\n";
    for (int f = 0; f < nframes; ++f) {
        const auto& fr = s->frames[static_cast<size_t>(f)];
        if (fr.stacked) continue;
        std::snprintf(buf, sizeof buf, "  %d  %s  jd %.6f  %zu detections  %s\n", f + 1,
                      file_name(fr.path).c_str(), fr.jd, fr.detections.size(),
                      fr.solved ? "solved" : "NOT SOLVED");
        std::cout << buf;
        if (fr.solved) ++solved;
        std::string prefix = "image " + std::to_string(f + 1) + ":";
        for (const auto& line : s->log)
            if (line.compare(0, prefix.size(), prefix) == 0) std::cout << "     " << line << "\n";
    }
    std::cout << "Moving objects: " << movers << "\n";
    print_movers(*s);
    std::cout << "Results written to " << out.string() << "\n";
    if (solved == 0)
        return fail(kRunFailed,
                    "No plate solved — check the field centre, focal_length_mm, pixel_width_mm, "
                    "pixel_height_mm and that the catalogue covers the field");
    if (solved < nframes)
        progress(std::to_string(nframes - solved) + " of " + std::to_string(nframes) +
                 " plates not solved (see run.log)");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(kRunFailed, std::string("Internal error: ") + e.what());
    } catch (...) {
        return fail(kRunFailed, "Internal error");
    }
}
