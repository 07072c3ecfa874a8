/*
 * Runs one reduction of the session's images and installs its results, or leaves a JSON error
 * document in the session's buffer. run_session clears the previous run's state, loads every image
 * and reports the first unreadable one in list order. It then hands the images to
 * reduce_and_install, which reads the catalogue, calls the reduction stage, moves frames, movers
 * and log into the session and builds the results document. gather_report_movers and
 * report_indices walk automatic then manual movers under one combined index with the same
 * exclusion rule, so their numbering agrees.
 */
#include "session/runner.h"

#include <cmath>
#include <exception>
#include <utility>

#include "astrometry/catalog.h"
#include "astrometry/reduce.h"
#include "image/load_frame.h"
#include "session/json_text.h"
#include "session/parallel.h"
#include "session/results_json.h"
#include "session/settings.h"

namespace orvane {

std::string no_images_json() {
    return "{\"error\":\"No images \xE2\x80\x94 add at least two exposures of the same field\","
           "\"code\":\"no_images\"}";
}

// The path goes through json_append_string twice, inside the readable message and alone as
// "detail", so a caller gets it without parsing the message.
std::string image_unreadable_json(const std::string& path) {
    std::string out = "{\"error\":";
    json_append_string(out, "Image unreadable: " + path + " \xE2\x80\x94 use FITS or SBIG files");
    out += ",\"code\":\"image_unreadable\",\"detail\":";
    json_append_string(out, path);
    out += '}';
    return out;
}

std::string catalog_empty_json() {
    return "{\"error\":\"Catalog empty or unreadable \xE2\x80\x94 check the internet connection or "
           "load a Gaia DR3 TSV\",\"code\":\"catalog_empty\"}";
}

std::string internal_error_json(const std::string& message) {
    std::string out = "{\"error\":";
    json_append_string(out, "Internal error: " + message);
    out += ",\"code\":\"internal\",\"detail\":";
    json_append_string(out, message);
    out += '}';
    return out;
}

namespace {

// Steps after loading: catalogue, reduction, installation, results document.
int reduce_and_install(Session& s, std::vector<Image>& images, const char* catalog_path,
                       const char* field_ra, const char* field_dec, const char* designation,
                       ReduceStage reduce) {
    // Catalogue epoch: the earliest image, in Julian years.
    double first_jd = kNaN;
    // While first_jd is NaN the comparison is false, so the first finite jd is taken; after that
    // only a smaller one replaces it. Images with a NaN jd are skipped.
    for (const auto& img : images)
        if (std::isfinite(img.jd) && !(first_jd <= img.jd)) first_jd = img.jd;
    // Julian years counted from JD 2451545.0 (year 2000.0): a first_jd of 2451545.0 + 365.25 gives
    // 2001.0. With no finite time the epoch stays NaN.
    const double epoch = (first_jd - 2451545.0) / 365.25 + 2000.0;

    const double ruwe = setting_number(s.settings, "plate_ruwe", 1.4);
    const double faint = setting_number(s.settings, "catalog_faint_mag");

    RefCatalog stars = read_catalog(catalog_path ? catalog_path : "", epoch, faint, ruwe);
    // Fewer than three reference stars end the run before any reduction, and nothing of the new
    // run is installed.
    if (stars.size() < 3) {
        s.json_text = catalog_empty_json();
        return -1;
    }

    const double dec = parse_field_dec(field_dec);
    const double ra = parse_field_ra(field_ra);

    // The images are moved into the stage, leaving the caller's vector moved-from; true is passed
    // as search_movers.
    RunResult result = reduce(std::move(images), stars, ra, dec, s, true);
    // Inserted at the front so the note comes before the stage's own log lines.
    if (!std::isfinite(first_jd))
        result.log.insert(result.log.begin(),
                          "catalogue: no image has an observation time; the star positions are "
                          "those of the catalogue's epoch (no proper motion applied)");

    s.frames = std::move(result.frames);
    s.movers = std::move(result.movers);
    s.run_match_count = result.match_count;
    s.run_gain = result.gain;
    s.log = std::move(result.log);

    // The session's catalogue copy: stars not brighter than catalog_bright_mag.
    s.catalog =
        without_bright_stars(stars, setting_number(s.settings, "catalog_bright_mag", -99.0));

    // Every automatic mover starts with the default designation; a null pointer gives an empty
    // one.
    s.default_designation = designation ? designation : "";
    for (auto& m : s.movers) m.designation = s.default_designation;

    // Set before build_results_json; if that throws, run_session sets the flag back to false.
    s.results_valid = true;
    build_results_json(s);
    // Counts automatic movers only; the manual ones were cleared at the start of the run.
    return static_cast<int>(s.movers.size());
}

}  // namespace

int run_session(Session& s, const char* catalog_path, const char* field_ra,
                const char* field_dec, const char* designation, ReduceStage reduce) {
    // Note overrides and exclusions are keyed by combined mover index, which the new movers
    // renumber, so they go together with the manual movers.
    s.results_valid = false;
    s.manual_movers.clear();
    s.note_overrides.clear();
    s.exclusions.clear();
    // Whatever happens below, the previous run's document is no longer offered.
    s.json_text.clear();
    s.unreadable_reason.clear();

    if (s.image_paths.empty()) {
        s.json_text = no_images_json();
        return -1;
    }

    // The images are loaded side by side; the first one that cannot be read (in list order)
    // is the one reported.
    const size_t count = s.image_paths.size();
    // One image and one reason slot per path, each written only by the task of its index, so the
    // tasks share no element.
    std::vector<Image> images(count);
    std::vector<std::string> reasons(count);
    run_parallel(count, [&](size_t i) {
        try {
            images[i] = load_frame(s, i, true);
            // A load that returns without throwing but with width 0 also counts as unreadable.
            if (images[i].width <= 0) reasons[i] = "image: width 0";
        } catch (const std::exception& e) {
            reasons[i] = e.what();
            // An empty reason would read as success below, so an exception with an empty what()
            // still gets a text.
            if (reasons[i].empty()) reasons[i] = "unknown error";
        } catch (...) {
            reasons[i] = "unknown error";
        }
    });
    // Scanned after all loads end: with paths 0 and 2 unreadable, the document names path 0.
    for (size_t i = 0; i < count; ++i) {
        if (reasons[i].empty()) continue;
        s.unreadable_reason = reasons[i];
        s.json_text = image_unreadable_json(s.image_paths[i]);
        return -1;
    }

    try {
        return reduce_and_install(s, images, catalog_path, field_ra, field_dec, designation,
                                  reduce);
    } catch (const std::exception& e) {
        s.results_valid = false;
        // Building the message can itself throw; the buffer is then left empty rather than
        // half-written.
        try {
            s.json_text = internal_error_json(e.what());
        } catch (...) {
            s.json_text.clear();
        }
        return -1;
    } catch (...) {
        s.results_valid = false;
        return -1;
    }
}

// Combined index k: automatic movers first, then manual ones, so with 2 automatic movers the first
// manual mover is k = 2.
std::vector<ReportMover> gather_report_movers(const Session& s) {
    std::vector<ReportMover> out;
    const size_t nauto = s.movers.size();
    const size_t total = nauto + s.manual_movers.size();
    for (size_t k = 0; k < total; ++k) {
        const Mover& src = k < nauto ? s.movers[k] : s.manual_movers[k - nauto];
        ReportMover rm;
        rm.detections = src.detections;
        rm.rate = src.rate;
        rm.position_angle = src.position_angle;
        rm.designation = src.designation;
        for (const auto& m : src.measurements) {
            const MoverFrameKey key{static_cast<int32_t>(k), m.frame};
            auto ex = s.exclusions.find(key);
            // Only an entry set to true drops the measurement; a stored false keeps it.
            if (ex != s.exclusions.end() && ex->second) continue;
            rm.measurements.push_back(m);
            auto note = s.note_overrides.find(key);
            if (note != s.note_overrides.end()) rm.measurements.back().note = note->second;
        }
        // A mover with no kept measurement is skipped; report_indices marks that mover with -1.
        if (!rm.measurements.empty()) out.push_back(std::move(rm));
    }
    return out;
}

// Mirrors the filter of gather_report_movers without copying. With movers A kept, B fully excluded
// and C kept, the result is 0, -1, 1: the positions of A and C in the gathered list.
std::vector<long> report_indices(const Session& s) {
    const size_t nauto = s.movers.size();
    const size_t total = nauto + s.manual_movers.size();
    std::vector<long> out(total, -1);
    long next = 0;
    for (size_t k = 0; k < total; ++k) {
        const Mover& src = k < nauto ? s.movers[k] : s.manual_movers[k - nauto];
        bool kept = false;
        for (const auto& m : src.measurements) {
            auto ex = s.exclusions.find({static_cast<int32_t>(k), m.frame});
            if (ex == s.exclusions.end() || !ex->second) {
                kept = true;
                break;
            }
        }
        if (kept) out[k] = next++;
    }
    return out;
}

}  // namespace orvane
