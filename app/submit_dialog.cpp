// The MPC submission dialog. The post runs on a background thread so that the window keeps
// drawing; the button stays disabled until it has ended, so a double click sends once.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app_state.h"
#include "i18n.h"
#include "look.h"
#include "seams.h"
#include "submission.h"

namespace orvane_app {

namespace {

// Shows the modal that sends the session's ADES report to the MPC, collecting an e-mail address
// and a test-mode choice in g_submit. Pressing submit calls start_submission. It builds a
// Submission from the output folder, the engine's report and the mpc_code setting, then runs
// submit_report on a detached thread. The sending flag is claimed by an atomic exchange before the
// thread starts and released when it ends; while it is set, the dialog disables its inputs and
// button. The answer text is shared by that thread and the UI and guarded by answer_lock.
struct SubmitDialog {
    // Fixed buffer for the ImGui input, so an address is limited to 127 characters.
    char email[128] = "";
    // Starts in test mode, so the first submission is a test unless the user unchecks it.
    bool test = true;
    std::mutex answer_lock;
    std::string answer;
    std::atomic<bool> sending{false};
};

SubmitDialog g_submit;

// Called from both the UI thread and the worker thread, hence the mutex.
void set_answer(const std::string& text) {
    std::lock_guard<std::mutex> g(g_submit.answer_lock);
    g_submit.answer = text;
}

void start_submission() {
    if (g_submit.sending.exchange(true)) return;  // one post at a time
    Submission s;
    s.folder = output_dir();
    // A null report becomes an empty string.
    const char* report = engine_report(g_app.session, 0);
    s.report = report ? report : "";
    s.mpc_code = get_setting("mpc_code");
    s.email = g_submit.email;
    s.test = g_submit.test;
    set_answer(tr("Sending to the MPC…"));
    trace_timed(s.test ? "submit_test" : "submit_real", 1);
    // Counted before the thread exists, so the count covers it from the start; the catch block
    // takes the count back if the thread cannot start.
    g_app.background_threads.fetch_add(1);
    try {
        // s is captured by copy, so the thread no longer reads the dialog's fields.
        std::thread([s] {
            const SubmissionOutcome out = submit_report(s, &g_app.quitting);
            set_answer(out.message);
            trace_timed("submitted", out.answered ? 1 : 0);
            // Cleared after the answer is set, so when the button enables again the result is
            // already on screen.
            g_submit.sending = false;
            g_app.background_threads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        g_app.background_threads.fetch_sub(1);
        set_answer(tr("Submission failed (no internet?)."));
        g_submit.sending = false;
    }
}

}  // namespace

void ui_submit() {
    // The exchange consumes the open request, so the popup is opened once per request rather than
    // every frame.
    if (g_app.submit_dialog_open.exchange(false)) ImGui::OpenPopup("##mpc");
    ImGui::SetNextWindowSize(ImVec2(560, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal("##mpc", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings))
        return;
    const bool example = g_app.example_backup_pending.load();
    const bool sending = g_submit.sending.load();
    small_label(tr("Submission to the Minor Planet Center"));
    {
        FontScope f(serif(24.0f));
        ImGui::TextUnformatted(tr("Submit the ADES report?"));
    }
    const float wrap = 540.0f;
    if (example) {
        small_label(tr("Example data — not your observation"), Coral);
        text_colored(Ink, tr("These measurements come from the bundled example, which is simulated, and must not be "
                             "sent to the MPC. Open your own images to submit."), wrap);
    } else {
        text_colored(Ink, tr("The file ADESReport.psv will be sent to the MPC through the submit_psv interface. Review the "
                             "measurements first. In test mode the MPC only validates and answers, without recording."),
                     wrap);
    }
    ImGui::BeginDisabled(example || sending);
    ImGui::SetNextItemWidth(360);
    ImGui::InputTextWithHint(tr("e-mail for confirmation"), tr(kEmailPlaceholder), g_submit.email,
                             sizeof g_submit.email);
    trace_item("mpc_email");
    const bool valid = email_valid(g_submit.email);
    // The warning appears only once something has been typed.
    if (g_submit.email[0] != '\0' && !valid) small_label(tr("invalid e-mail"), Coral);
    ImGui::Checkbox(tr("Test mode (recommended the first time)"), &g_submit.test);
    trace_item("mpc_test");
    ImGui::EndDisabled();
    std::string answer;
    {
        std::lock_guard<std::mutex> g(g_submit.answer_lock);
        answer = g_submit.answer;
    }
    if (!answer.empty()) text_colored(InkDim, answer, wrap);
    if (secondary_button(tr("Close"), 120)) {
        // Clearing the answer on close lets the next opening start without the previous result.
        set_answer("");
        ImGui::CloseCurrentPopup();
    }
    trace_item("mpc_close");
    ImGui::SameLine();
    // Submitting needs real data, a valid address and no post in progress.
    ImGui::BeginDisabled(example || !valid || sending);
    if (primary_button(g_submit.test ? tr("SUBMIT (TEST)") : tr("SUBMIT FOR REAL"), 280)) start_submission();
    trace_item("mpc_submit");
    ImGui::EndDisabled();
    ImGui::EndPopup();
}

}  // namespace orvane_app
