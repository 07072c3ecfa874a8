// orvane-cli: reduces a night's images in one go, like the application's session run,
// and writes the results document, the detections of every frame and the run log.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "session/input_files.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace {

// Process exit statuses, matching the "Exit status" line of the usage text.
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
    "  .dat              orbit file (MPCORB.DAT, COMET.DAT; a name holding \"comet\" is\n"
    "                    read as COMET.DAT): the moving objects are named from these\n"
    "                    orbits and the known objects on the first solved plate listed\n"
    "  anything else     image (.fit, .fts, .fits: FITS; otherwise SBIG)\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE       configuration file (key=value lines)\n"
    "  -k, --catalog FILE      reference catalogue file; orvane-cli does not download one\n"
    "      --ra TEXT           field centre right ascension: \"h m s\", or degrees\n"
    "      --dec TEXT          field centre declination: \"d m s\", or degrees\n"
    "                          (without them the first image's header is used:\n"
    "                          OBJCTRA/OBJCTDEC, or the image centre of its RA/DEC\n"
    "                          world coordinates)\n"
    "  -s, --set KEY=VALUE     set one setting (applied after the configuration files\n"
    "                          and the header hints); may be repeated\n"
    "      --dark FILE         dark frame subtracted from every image\n"
    "      --flat FILE         flat field applied to every image\n"
    "      --designation TEXT  designation given to every moving object found\n"
    "      --save-fits         save every solved plate as FITS with its world coordinate\n"
    "                          system (TAN, or TAN-SIP for plates of order 2 and 3) into\n"
    "                          the output folder, as <image stem>_wcs.fits\n"
    "  -o, --out DIR           output folder (default: orvane-output)\n"
    "      --example           run the example data set bundled with the program\n"
    "  -q, --quiet             no progress messages\n"
    "  -h, --help              this text\n"
    "\n"
    "The output folder receives results.json (all frames and moving objects),\n"
    "detections_NN.json (the detections of frame NN), run.log (the run log) and the\n"
    "reports ADESReport.psv, MPCReport.txt and PhotReport.txt; with --save-fits also\n"
    "the solved plates as <image stem>_wcs.fits.\n"
    "Exit status: 0 success, 1 the run failed or no plate was solved, 2 bad input.\n";

// Set by parse_args from -q/--quiet. Only progress() honours it; fail() and the report warnings in
// print_summary print regardless.
bool g_quiet = false;

void progress(const std::string& text) {
    if (!g_quiet) std::cerr << "orvane-cli: " << text << "\n";
}

// Prints the message and hands back the code, so callers can write "return fail(code, text)".
int fail(int code, const std::string& text) {
    std::cerr << "orvane-cli: " << text << "\n";
    return code;
}

// The regular-file test rejects directories and missing paths without throwing, since the
// error_code overload is used. Opening the file then checks that it can actually be read.
bool readable_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream f(path, std::ios::binary);
    return f.good();
}

// Truncates any existing file. The stream is closed before checking fail(), so an error raised
// while flushing at close also counts as a failed write.
bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    return !f.fail();
}

// A string member of the engine's error document, unescaped for the terminal; "" when absent.
std::string json_member(const std::string& doc, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t p = doc.find(key);
    if (p == std::string::npos) return "";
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

// What the user reads for a failed run. An unreadable image is named with the reader's
// own reason (such as "FITS: bad size") rather than the document's generic advice, and an
// empty catalogue by its file: orvane-cli downloads nothing, so the document's advice about
// the internet connection does not apply.
std::string run_error_message(const std::string& doc, const std::string& unreadable_reason,
                              const std::string& catalog_path) {
    // The checks run in a fixed order. image_unreadable gets the custom text only when the session
    // recorded a reason. catalog_empty always gets it. Any other failure uses the document's
    // "error" member, then the raw document, then a fixed text when the document is empty.
    const std::string code = json_member(doc, "code");
    if (code == "image_unreadable" && !unreadable_reason.empty())
        return "Image unreadable: " + json_member(doc, "detail") + " — " + unreadable_reason;
    if (code == "catalog_empty")
        return "Catalogue empty or unreadable: " + catalog_path +
               " — fewer than 3 usable stars (a VizieR table, tab- or ';'-separated or "
               "fixed-width, with RAJ2000 and DEJ2000 or RA_ICRS and DE_ICRS, and a magnitude "
               "such as RPmag or rmag, not fainter than catalog_faint_mag)";
    const std::string error = json_member(doc, "error");
    if (!error.empty()) return error;
    return doc.empty() ? "the run failed without a message" : doc;
}

// Saves every solved plate as "<image stem>_wcs.fits" in the output folder (a stem that
// repeats gets the frame number as well, so no plate overwrites another). False when a
// save fails.
bool save_solved_plates(Session* s, const fs::path& out) {
    // A failed save clears ok, but the loop goes on, so the remaining plates are still saved.
    bool ok = true;
    std::vector<std::string> used;
    for (int f = 0; f < engine_frame_count(s); ++f) {
        // Indexes s->frames by the engine's frame count, so it relies on the session holding at
        // least that many frames.
        const auto& fr = s->frames[static_cast<size_t>(f)];
        if (!fr.solved) continue;
        std::string stem = fs::path(fr.path).stem().string();
        if (stem.empty()) stem = "image";
        // For example, if frames 1 and 3 both have stem "m31", frame 3 becomes "m31_3". The loop
        // appends again if that name is also taken.
        while (std::find(used.begin(), used.end(), stem) != used.end())
            stem += "_" + std::to_string(f + 1);
        used.push_back(stem);
        const std::string path = (out / (stem + "_wcs.fits")).string();
        // engine_save_fits signals success with 1; any other value is treated as failure.
        if (engine_save_fits(s, f, path.c_str()) == 1) {
            progress("FITS saved to " + path);
        } else {
            std::cerr << "orvane-cli: Could not save the FITS. (" << path << ")\n";
            ok = false;
        }
    }
    return ok;
}

// On Linux /proc/self/exe resolves to the executable itself. Where that link is unavailable, argv0
// is made absolute against the current directory and its folder is used.
fs::path program_dir(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self.parent_path();
    fs::path p = fs::absolute(argv0 ? argv0 : "", ec);
    return p.parent_path();
}

// Empty pieces are dropped, so "a;;b;" gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(text);
    while (std::getline(in, cur, sep))
        if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// out defaults to "orvane-output". catalog holds a single path: a later -k or a later catalogue
// file argument replaces an earlier one.
struct Options {
    std::vector<std::string> images, configs, orbit_files;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string catalog, ra, dec, dark, flat, designation, out = "orvane-output";
    bool example = false;
    bool save_fits = false;
    bool help = false;
};

// Routes a file argument by its extension, as files chosen in the application are.
void route_file(Options& o, const std::string& path) {
    // A catalogue overwrites any earlier one, while configurations, orbit files and images
    // accumulate in argument order.
    switch (orvane::input_kind(path)) {
        case orvane::InputKind::Configuration: o.configs.push_back(path); break;
        case orvane::InputKind::Catalogue: o.catalog = path; break;
        case orvane::InputKind::OrbitFile: o.orbit_files.push_back(path); break;
        case orvane::InputKind::Image: o.images.push_back(path); break;
    }
}

// Returns an error text, or "" when the arguments are usable.
std::string parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like, so "--dec -12 30 00" reads "-12 30 00"
        // as the declination. It returns false only when no argument follows.
        auto value = [&](std::string& dst) -> bool {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        std::string v;
        // Help does not stop parsing. run() checks o.help before the error text, so "--help" with
        // a bad option still prints the usage and exits 0.
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--example") {
            o.example = true;
        } else if (a == "--save-fits") {
            o.save_fits = true;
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
            // eq == 0 rejects an empty key. An empty value, as in "key=", is accepted.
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
    // The digit test comes first because the parser reads a text with no number as 0, a
    // valid-looking position. After parsing, only the declination is range-checked; the right
    // ascension must merely be finite.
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
    // The example's configuration is loaded into the session first, because the example_* settings
    // that name its files are read back from it. Image, catalogue and orbit names are taken
    // relative to the example folder.
    fs::path folder = program_dir(argv0) / "assets" / "example";
    fs::path cfg = folder / "example.cfg";
    if (!readable_file(cfg.string())) return fail(kBadInput, "Example files not found: " + cfg.string());
    engine_load_config(s, cfg.string().c_str());
    std::string images = engine_get_setting(s, "example_images");
    // example_images is a ';'-separated list, and empty entries are skipped.
    for (const auto& part : split(images, ';')) o.images.push_back((folder / part).string());
    std::string cat = engine_get_setting(s, "example_catalog");
    // The example's catalogue replaces any catalogue given on the command line, while a centre the
    // user gave is kept.
    if (!cat.empty()) o.catalog = (folder / cat).string();
    if (o.ra.empty()) o.ra = engine_get_setting(s, "example_ra");
    if (o.dec.empty()) o.dec = engine_get_setting(s, "example_dec");
    std::string orbits = engine_get_setting(s, "example_orbits");
    if (!orbits.empty()) o.orbit_files.push_back((folder / orbits).string());
    progress("example data set in " + folder.string());
    return kOk;
}

// The "name" and the number after "key" of the first object of an identification text.
std::string first_name(const std::string& json) {
    // Reads only the first "name" in the text. A backslash makes the next character literal, so \"
    // yields ". Without a closing quote the name runs to the end of the text.
    const std::string key = "\"name\":\"";
    size_t p = json.find(key);
    if (p == std::string::npos) return "";
    std::string out;
    for (size_t i = p + key.size(); i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        out += json[i];
    }
    return out;
}

// The offset key.size() + 3 skips the two quotes and the colon. A missing key gives 0.0. Searching
// from `from` finds the member of the object starting there, or of a later object if that one
// lacks it.
double number_after(const std::string& json, const std::string& key, size_t from = 0) {
    size_t p = json.find("\"" + key + "\":", from);
    return p == std::string::npos ? 0.0 : std::strtod(json.c_str() + p + key.size() + 3, nullptr);
}

// Names each moving object from the local orbits (its first measurement, within 2'), as the
// window program does; the designation follows unless the user gave one. One line per mover.
std::vector<std::string> identify(Session* s, int movers, bool keep_designation) {
    // Without local orbits no labels are made, so print_movers prints no identification column.
    // Labels are indexed like s->movers, stopping at the smaller of `movers` and the list size.
    std::vector<std::string> labels;
    if (s->orbits.orbits.empty()) return labels;
    for (int k = 0; k < movers && static_cast<size_t>(k) < s->movers.size(); ++k) {
        const auto& m = s->movers[static_cast<size_t>(k)];
        std::string label = "not identified";
        if (!m.measurements.empty()) {
            const auto& first = m.measurements.front();
            // The search radius is 1/30 of a degree, the 2 arcminutes of the comment above.
            std::string json = engine_identify_position(s, first.jd, first.ra, first.dec, 1.0 / 30.0);
            std::string name = first_name(json);
            if (!name.empty()) {
                char buf[320];
                // The separation from the "sep_arcsec" member is rounded to whole arcseconds; it
                // reads 0 when that member is absent.
                std::snprintf(buf, sizeof buf, "%s · local orbit · %.0f\"", name.c_str(),
                              number_after(json, "sep_arcsec"));
                label = buf;
                // The found name replaces the engine's designation only when the user gave none
                // with --designation.
                if (!keep_designation) engine_set_designation(s, k, name.c_str());
            }
        }
        labels.push_back(label);
    }
    return labels;
}

// The known objects on the first solved frame, brightest first, from the local orbits.
void print_known_objects(Session* s) {
    // Returns without printing when there are no local orbits or no solved frame. The frame loop
    // stops at the first solved one.
    if (s->orbits.orbits.empty()) return;
    int frame = -1;
    for (int f = 0; f < engine_frame_count(s) && frame < 0; ++f)
        if (s->frames[static_cast<size_t>(f)].solved) frame = f;
    if (frame < 0) return;
    // 21.0 is the magnitude limit shown as "V <= 21" in the heading.
    const std::string json = engine_identify_frame(s, frame, 21.0);
    std::vector<std::string> rows;
    // Each object is found by its "{\"name\"" opening. Its numbers are searched from that
    // position, so each row reads its own object's members. A member absent from an object is
    // taken from a later object, or printed as 0.
    for (size_t p = json.find("{\"name\""); p != std::string::npos; p = json.find("{\"name\"", p + 1)) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "  %-28s V %5.2f  x %8.2f  y %8.2f  %.3f\"/min\n",
                      first_name(json.substr(p)).c_str(), number_after(json, "vmag", p),
                      number_after(json, "x", p), number_after(json, "y", p),
                      number_after(json, "rate_arcsec_min", p));
        rows.push_back(buf);
    }
    std::cout << "Known objects on plate " << frame + 1 << " (local orbits, V <= 21): " << rows.size() << "\n";
    for (const auto& r : rows) std::cout << r;
}

// Steps "Images" and the settings: configuration files, the example, the images, the header
// hints (not for the example) and the single settings, in that order. kOk or the exit status.
int load_inputs(Session* s, Options& o, const char* argv0) {
    // Configuration files are loaded first, so the header hints and then the --set values, applied
    // last, override them.
    for (const auto& c : o.configs) {
        if (!readable_file(c)) return fail(kBadInput, "Configuration file unreadable: " + c);
        engine_load_config(s, c.c_str());
        progress("settings from " + c);
    }
    if (o.example) {
        int rc = prepare_example(s, o, argv0);
        if (rc != kOk) return rc;
    }

    // The message asks for two exposures, but this check only requires at least one; the progress
    // line below notes when there are fewer than three.
    if (o.images.empty()) return fail(kBadInput, "No images — add at least two exposures of the same field");
    for (const auto& p : o.images) {
        if (!readable_file(p)) return fail(kBadInput, "Image unreadable: " + p + " — file not found or not readable");
        engine_add_image(s, p.c_str());
    }
    progress(std::to_string(o.images.size()) +
             (o.images.size() < 3 ? " image(s) — motion needs 3+" : " images"));

    // The header is not consulted for the example, whose configuration supplies the centre and
    // settings. An invalid header number ends the run as bad input, after the earlier hints have
    // been applied.
    if (!o.example) {
        try {
            std::string hints = orvane_cli::apply_header_hints(s, o.ra, o.dec);
            if (!hints.empty()) progress("from the header of " + orvane::file_name_of(o.images[0]) + ":" + hints);
        } catch (const std::exception& e) {
            return fail(kBadInput, std::string("Error: ") + e.what() + " (in " + o.images[0] + ")");
        }
    }
    for (const auto& [k, v] : o.sets) engine_set_setting(s, k.c_str(), v.c_str());
    return kOk;
}

// Step "Reference catalog" and what the run reads besides the images: the field centre,
// the catalogue file, the orbit files and the calibration frames. kOk or the exit status.
int check_run_inputs(Session* s, const Options& o) {
    // Checks run in this order, and the first problem found sets the message. A centre is still
    // missing here only when neither the user nor the header supplied one.
    if (o.ra.empty() || o.dec.empty())
        return fail(kBadInput,
                    "Enter the field centre: give --ra and --dec (the first image's header has "
                    "neither OBJCTRA/OBJCTDEC nor equatorial world coordinates)");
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
        // Each path is classified with orvane::is_comet_file. A second file of the same kind
        // replaces the first, and a kind not given is passed to the engine as an empty path.
        for (const auto& p : o.orbit_files) {
            if (!readable_file(p)) return fail(kBadInput, "Orbit file unreadable: " + p);
            (orvane::is_comet_file(p) ? comet : mpcorb) = p;
        }
        int n = engine_load_orbits(s, mpcorb.c_str(), comet.c_str());
        progress(std::to_string(n) + " orbits loaded (offline identification)");
        // Each pair holds the path and its file's kept/skipped counts. A kind with no path is
        // skipped, and a given file from which no orbit was kept stops the run as bad input.
        for (const auto& [path, count] : {std::pair{mpcorb, s->orbits.mpcorb}, std::pair{comet, s->orbits.comet}}) {
            if (path.empty()) continue;
            std::string line = orvane::file_name_of(path) + ": " + std::to_string(count.kept) + " orbits";
            if (count.skipped > 0) line += ", " + std::to_string(count.skipped) + " lines skipped (not orbits of that file)";
            progress(line);
            if (count.kept == 0)
                return fail(kBadInput, "No orbit read from " + path + " — give MPCORB.DAT or COMET.DAT files");
        }
    }
    // engine_set_dark and engine_set_flat signal success with 1; any other value counts as
    // unreadable.
    if (!o.dark.empty() && engine_set_dark(s, o.dark.c_str()) != 1)
        return fail(kBadInput, "Dark frame unreadable: " + o.dark);
    if (!o.flat.empty() && engine_set_flat(s, o.flat.c_str()) != 1)
        return fail(kBadInput, "Flat field unreadable: " + o.flat);
    return kOk;
}

// The results document, the detections of every frame, the run log, the reports that can
// be built and, when asked, the solved plates as FITS; false when a file cannot be written.
// `report_names` receives the names of the reports written.
bool write_outputs(Session* s, const fs::path& out, bool save_fits, std::string& report_names) {
    char buf[64];
    const int nframes = engine_frame_count(s);
    // Each write comes before "&& written", so every file is still attempted after an earlier
    // failure. The result is false if any write failed.
    bool written = write_file(out / "results.json", engine_last_json(s));
    for (int f = 0; f < nframes; ++f) {
        // Frame numbers start at 1 and use at least two digits: frame 1 gives detections_01.json,
        // frame 120 gives detections_120.json.
        std::snprintf(buf, sizeof buf, "detections_%02d.json", f + 1);
        written = write_file(out / buf, engine_detections_json(s, f)) && written;
    }
    std::string log;
    for (const auto& line : s->log) log += line + "\n";
    written = write_file(out / "run.log", log) && written;
    // The numbers are the report kinds passed to engine_report. This list's order is the order of
    // the names in report_names. A report whose text is empty is neither written nor named.
    const std::pair<int, const char*> reports[] = {
        {0, "ADESReport.psv"}, {2, "MPCReport.txt"}, {1, "PhotReport.txt"}};
    for (const auto& [kind, name] : reports) {
        std::string text = engine_report(s, kind);
        if (text.empty()) continue;
        written = write_file(out / name, text) && written;
        report_names += (report_names.empty() ? "" : ", ") + std::string(name);
    }
    if (save_fits) written = save_solved_plates(s, out) && written;
    return written;
}

// How a mover was found, when not by linking: its measurements' remarks say it.
const char* found_by(const orvane::Mover& mv) {
    for (const auto& m : mv.measurements) {
        if (m.remarks.rfind("synthetic tracking", 0) == 0) return "  found by stacking";
        if (m.remarks.rfind("forced phot", 0) == 0) return "  two-detection track";
    }
    return "";
}

// One line per mover: its first position, motion, mean magnitude, the images it is on,
// when the local orbits named it, its identification, and how the search found it when it
// was not by linking.
void print_movers(const Session& s, const std::vector<std::string>& labels) {
    // The mean magnitude uses only finite values and prints "?" when there are none. Movers
    // without measurements are skipped, but the printed number keeps the list position k + 1. The
    // identification column appears only when a label exists for k.
    char buf[512];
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
        std::snprintf(buf, sizeof buf, "  %zu  %s %s  %.2f\"/min  PA %.0f  mag %s  images%s%s%s%s\n", k + 1,
                      orvane::format_ra(first.ra, false).c_str(), orvane::format_dec(first.dec, false).c_str(),
                      mv.rate, mv.position_angle, mag_text, images.c_str(), k < labels.size() ? "  " : "",
                      k < labels.size() ? labels[k].c_str() : "", found_by(mv));
        std::cout << buf;
    }
}

// Per-image summary: the run log's per-image lines, then what was found (with each mover's
// identification), the reports written and what they could not carry. kOk, or kRunFailed
// when no plate was solved.
int print_summary(Session* s, int movers, const std::vector<std::string>& labels,
                  const fs::path& out, const std::string& report_names) {
    // Stacked frames are neither listed nor counted as solved, while nframes still counts them.
    // Log lines starting with "image N:" are echoed under image N.
    char buf[256];
    const int nframes = engine_frame_count(s);
    int solved = 0;
    std::cout << "Images\n";
    for (int f = 0; f < nframes; ++f) {
        const auto& fr = s->frames[static_cast<size_t>(f)];
        if (fr.stacked) continue;
        std::snprintf(buf, sizeof buf, "  %d  %s  jd %.6f  %zu detections  %s\n", f + 1,
                      orvane::file_name_of(fr.path).c_str(), fr.jd, fr.detections.size(),
                      fr.solved ? "solved" : "NOT SOLVED");
        std::cout << buf;
        if (fr.solved) ++solved;
        std::string prefix = "image " + std::to_string(f + 1) + ":";
        for (const auto& line : s->log)
            if (line.compare(0, prefix.size(), prefix) == 0) std::cout << "     " << line << "\n";
    }
    std::cout << "Moving objects: " << movers << "\n";
    print_movers(*s, labels);
    print_known_objects(s);
    std::cout << "Results written to " << out.string() << "\n";
    if (!report_names.empty()) std::cout << "Reports written to " << out.string() << ": " << report_names << "\n";
    // These report warnings go to stderr even with --quiet.
    for (const auto& line : s->log)  // what the reports could not carry
        for (const char* report : {"ADES report: ", "MPC report: ", "photometric report: "})
            if (line.rfind(report, 0) == 0) std::cerr << "orvane-cli: " << line << "\n";
    // This failure comes after every output has been written and the summary printed.
    if (solved == 0)
        return fail(kRunFailed,
                    "No plate solved — check the field centre, focal_length_mm, pixel_width_mm, "
                    "pixel_height_mm and that the catalogue covers the field");
    if (solved < nframes)
        progress(std::to_string(nframes - solved) + " of " + std::to_string(nframes) +
                 " plates not solved (see run.log)");
    return kOk;
}

// --help wins over any parse error. --example excludes image and configuration files but accepts a
// catalogue, orbit files and the other options.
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

    // The destructor releases the session on every return from run(), including while an exception
    // unwinds into main.
    struct Handle {
        Session* s = engine_create();
        ~Handle() { engine_destroy(s); }
    } h;
    Session* s = h.s;
    if (!s) return fail(kRunFailed, "the engine could not be created");

    // With argc 0 there is no program name, so prepare_example falls back only on /proc/self/exe.
    int rc = load_inputs(s, o, argc > 0 ? argv[0] : nullptr);
    if (rc != kOk) return rc;
    rc = check_run_inputs(s, o);
    if (rc != kOk) return rc;

    fs::path out(o.out);
    std::error_code ec;
    // An existing folder is accepted. The is_directory test rejects a path that exists as a plain
    // file.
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
    // A negative mover count marks a failed run. The engine's document is then saved as error.json
    // when it is not empty, before the message is built from it.
    if (movers < 0) {
        std::string doc = engine_last_json(s);
        if (!doc.empty()) write_file(out / "error.json", doc);
        // An image that cannot be read is bad input, like a missing one.
        const int code = s->unreadable_reason.empty() ? kRunFailed : kBadInput;
        return fail(code, "Error: " + run_error_message(doc, s->unreadable_reason, o.catalog));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "reduced in %.2f s", secs);
    progress(buf);

    // Identification from the local orbits, before the reports take the designations.
    const std::vector<std::string> labels = identify(s, movers, !o.designation.empty());

    std::string report_names;
    if (!write_outputs(s, out, o.save_fits, report_names))
        return fail(kRunFailed, "Could not write the results into " + o.out);
    // The summary's status is the exit status: kOk, or kRunFailed when no plate was solved.
    return print_summary(s, movers, labels, out, report_names);
}

}  // namespace

// Any exception escaping run() exits with status 1 and a message. A non-standard exception gets a
// fixed text.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(kRunFailed, std::string("Internal error: ") + e.what());
    } catch (...) {
        return fail(kRunFailed, "Internal error");
    }
}
