// run_session: the five steps of a session, and the error texts.
#include "session_run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "app_state.h"
#include "field_centre.h"
#include "i18n.h"
#include "seams.h"
#include "session/input_files.h"
#include "session/session.h"

#if defined(ORVANE_HAVE_NET)
#include "net/catalog_download.h"
#endif

namespace orvane_app {

#if defined(ORVANE_HAVE_NET)
namespace {

// The reference catalogue of the field from the VizieR mirrors (worker):
// sets catalog_path and the status; false with the status set on failure.
bool download_catalog() {
    orvane::net::CatalogDownload job;
    job.net.user_dir = user_dir();
    job.net.quitting = &g_app.quitting;
    job.cancel = &g_app.cancel;
    std::string ra, dec;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        ra = g_app.ra_text;
        dec = g_app.dec_text;
    }
    int kind = orvane::net::catalog_kind_from_setting(get_setting("catalog"));
    const char* request = engine_catalog_plan(g_app.session, kind, ra.c_str(), dec.c_str());
    job.request = request ? request : "";
    job.set_status = [](const std::string& text) { set_status(text); };
    job.set_catalog_path = [](const std::string& path) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        g_app.catalog_path = path;
    };
    job.translate = [](const std::string& text) { return tr(text); };
    return orvane::net::download_catalog(job);
}

}  // namespace
#endif

std::string json_str(const std::string& json, const std::string& key) {
    std::string pattern = "\"" + key + "\":\"";
    size_t p = json.find(pattern);
    if (p == std::string::npos) return std::string();
    std::string out;
    for (size_t i = p + pattern.size(); i < json.size(); ++i) {
        char c = json[i];
        if (c == '\\') {
            if (i + 1 < json.size()) out += json[++i];
            continue;
        }
        if (c == '"') break;
        out += c;
    }
    return out;
}

namespace {

// The first n characters of a UTF-8 text (a character is never cut in half).
std::string first_characters(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) break;
        i += len;
        ++count;
    }
    return s.substr(0, i);
}

bool cancelled() { return g_app.cancel.load(); }

// A step that failed: its row and the status line both say why.
void fail_step(int index, const std::string& message) {
    set_status(message);
    set_step(index, StepFailed, message);
}

}  // namespace

std::string error_message(const std::string& json, const std::string& unreadable_reason) {
    std::string code = json_str(json, "code");
    std::string detail = json_str(json, "detail");
    if (code == "no_images") return tr("No images — add at least two exposures of the same field");
    if (code == "image_unreadable" && !unreadable_reason.empty())
        return tr("Image unreadable: ") + detail + " — " + unreadable_reason;
    if (code == "image_unreadable")
        return tr("Image unreadable: ") + detail + tr(" — use FITS or SBIG files");
    if (code == "catalog_empty")
        return tr(
            "Catalog empty or unreadable — check the internet connection or load a Gaia DR3 TSV");
    if (code == "internal") return tr("Internal error: ") + detail;
    std::string error = json_str(json, "error");
    if (!error.empty()) return error;
    return first_characters(json, 160);
}

namespace {

// Step "Images": fails without images; notes that motion needs three.
bool step_images() {
    size_t image_count;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        image_count = g_app.images.size();
    }
    if (image_count == 0) {
        fail_step(0, tr("No images — add at least two exposures of the same field"));
        return false;
    }
    if (image_count < 3)
        set_step(0, StepDone, std::to_string(image_count) + tr(" image(s) — motion needs 3+"));
    else
        set_step(0, StepDone, std::to_string(image_count) + tr(" images"));
    return true;
}

// Field centre: the user's, else the header hints'; without one, or with one that names no
// place on the sky, the step fails and the field-centre dialog opens, before anything is
// downloaded or reduced.
bool field_centre_known() {
    bool no_centre;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        no_centre = g_app.ra_text.empty() || g_app.dec_text.empty();
    }
    if (no_centre) apply_header_hints();
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    if (g_app.ra_text.empty() || g_app.dec_text.empty()) {
        fail_step(1, tr("Enter the field centre"));
        g_app.center_dialog_open = true;
        return false;
    }
    double ra = 0, dec = 0;
    if (!read_field_centre(g_app.ra_text, g_app.dec_text, ra, dec)) {
        fail_step(1, field_centre_refusal(g_app.ra_text, g_app.dec_text));
        g_app.center_dialog_open = true;
        return false;
    }
    return true;
}

// Calibration frames for the run (an empty path clears them), and the reference catalogue:
// downloaded when no file was given. False when the download failed (the step shows why).
bool calibration_and_catalogue() {
    std::string dark, flat, catalog;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        dark = g_app.dark_path;
        flat = g_app.flat_path;
        catalog = g_app.catalog_path;
    }
    engine_set_dark(g_app.session, dark.c_str());
    engine_set_flat(g_app.session, flat.c_str());
    if (!catalog.empty()) return true;
    set_step(1, StepRunning, "");
#if defined(ORVANE_HAVE_NET)
    bool ok = download_catalog();
#else
    set_status(tr(
        "No VizieR mirror answered (no internet?). Load a catalog file (Gaia DR3 TSV)."));
    bool ok = false;
#endif
    if (!ok && !cancelled()) {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        set_step(1, StepFailed, g_app.status);
    }
    return ok;
}

// The plate step's text: mean references per image, mean residual of the solved frames
// and the run's duration.
std::string plate_summary(double seconds) {
    // Frames are read directly from the session; the worker owns it now.
    const Session* s = g_app.session;
    long long refs = 0;
    double residual = 0.0;
    int residual_frames = 0;
    int refs_per_image = 0;
    if (s && !s->frames.empty()) {
        for (const auto& f : s->frames) {
            refs += f.plate.nref;
            double r = (f.plate.rms_ra + f.plate.rms_dec) / 2.0;
            if (std::isfinite(r)) {  // unsolved frames have no residual
                residual += r;
                ++residual_frames;
            }
        }
        refs_per_image = static_cast<int>(refs / static_cast<long long>(s->frames.size()));
        if (residual_frames > 0) residual /= residual_frames;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, tr("%d refs per image · %.2f\" · %.2f s"), refs_per_image,
                  residual, seconds);
    return buf;
}

// Step "Astrometric plate": the engine's run. The number of movers, or -1 with the step
// failed on the engine's error document.
int step_plate(const std::string& catalog, const std::string& ra, const std::string& dec,
               const std::string& designation) {
    set_step(2, StepRunning, "");
    set_status(tr("Reducing the plates…"));
    auto t0 = std::chrono::steady_clock::now();
    int movers = engine_run(g_app.session, catalog.c_str(), ra.c_str(), dec.c_str(),
                            designation.c_str());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (movers < 0 && cancelled()) return -1;  // stopped: the steps stay as they are
    if (movers < 0) {
        const char* doc = engine_last_json(g_app.session);
        const std::string reason = g_app.session ? g_app.session->unreadable_reason : "";
        fail_step(2, error_message(doc ? doc : "", reason));
        return -1;
    }
    set_step(2, StepDone, plate_summary(seconds));
    return movers;
}

// Step "Identification" after the movers are known (its text: the first mover's label, or
// the count of known asteroids in the field when there is no mover), then on to the viewer
// once it exists.
void step_identification(int movers) {
    set_step(4, StepRunning, "");
    set_status(tr("Identifying…"));
    identify_movers();
    if (cancelled()) return;
    std::lock_guard<std::recursive_mutex> g(g_app.lock);
    std::string text;
    if (movers == 0) {
        text = std::to_string(g_app.known_objects.size()) + tr(" known asteroids in the field");
    } else {
        auto it = g_app.labels.find(0);
        if (it != g_app.labels.end()) text = it->second.substr(0, it->second.find(" ·"));
    }
    set_step(4, StepDone, text);

    // On to the viewer, in the same locked update.
    g_app.viewer.textures_dirty = true;
    g_app.viewer.current_frame = 0;
    g_app.viewer.blink = true;
    if (viewer_ready())
        set_screen(ScreenViewer);
    else
        g_app.status.clear();  // the run stays on its log: no step is in progress
    trace_line("{\"run\":\"finished\"}");
}

}  // namespace

void run_session() {
    if (!step_images()) return;
    if (!field_centre_known()) return;
    if (!calibration_and_catalogue()) return;
    if (cancelled()) return;

    std::string catalog, ra, dec, designation;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        catalog = g_app.catalog_path;
        ra = g_app.ra_text;
        dec = g_app.dec_text;
        designation = g_app.designation;
    }
    set_step(1, StepDone, orvane::file_name_of(catalog));

    const int movers = step_plate(catalog, ra, dec, designation);
    if (movers < 0) return;

    // Step "Moving objects".
    set_step(3, StepDone, movers == 0 ? tr("none") : std::to_string(movers) + tr(" object(s)"));
    if (cancelled()) return;

    step_identification(movers);
}

}  // namespace orvane_app
