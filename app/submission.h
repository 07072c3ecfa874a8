// Sending the ADES report to the Minor Planet Center through its submit_psv interface.
//
// Every attempt is written down in the output folder: the exact report sent and the MPC's
// answer under "sent/", and one line in "mpc_submissions.txt" (time, mode, fingerprint of the
// report, size, outcome, the copies' names; never the e-mail address). A report that may
// already have reached the MPC for real (an answer came, or the connection broke after it was
// made) is not sent for real again.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace orvane_app {

// An address the MPC can send its acknowledgement to (see the rules in submission.cpp).
bool email_valid(const std::string& text);

struct Submission {
    std::string folder;    // output folder, ending in '/'
    std::string report;    // ADES PSV text
    std::string mpc_code;  // observatory code (the "mpc_code" setting)
    std::string email;     // for the acknowledgement; must pass email_valid
    bool test = true;      // submit_psv_test: the MPC validates and answers without recording
};

struct SubmissionOutcome {
    bool answered = false;  // the MPC answered (its answer is in `answer`)
    std::string message;    // what the dialog shows
    std::string answer;     // the first 600 bytes of the MPC's answer
};

// The curl arguments of one submission (no shell: each element reaches curl as it is).
std::vector<std::string> submission_args(const std::string& report_path,
                                         const std::string& answer_path,
                                         const std::string& mpc_code, const std::string& email,
                                         bool test);

// Writes the report to folder + "ADESReport.psv", posts it and records the attempt. Blocks
// for at most the tool's 60 s limit; stops early when *quitting is set.
SubmissionOutcome submit_report(const Submission& s, const std::atomic<bool>* quitting);

// True when the ledger of `folder` says this report text may already be at the MPC for real.
bool already_submitted(const std::string& folder, const std::string& report);

}  // namespace orvane_app
