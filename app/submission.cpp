// The MPC submission: the address check, the curl arguments and the record of every attempt.
#include "submission.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "atomic_file.h"
#include "i18n.h"
#include "net/hosts.h"
#include "net/process.h"

namespace orvane_app {

namespace {

// Checks e-mail addresses, builds the curl command that posts an ADES report to the MPC, and
// records each attempt in a ledger file in the output folder. submit_report writes the report to
// disk, runs curl through run_process and reads the answer curl saved. It then keeps timestamped
// copies under "sent/" and appends one tab-separated line to the ledger named here.
// already_submitted reads that ledger back by report fingerprint and refuses a real resend unless
// the earlier real attempt was marked "not sent". Folder paths are concatenated directly, so they
// must end in '/'.
const char* const kLedger = "mpc_submissions.txt";

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads at most limit bytes in 4 KiB chunks; each read asks only for what remains. A missing file
// gives an empty string.
std::string read_file(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buf[4096];
    while (in && out.size() < limit) {
        in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - out.size())));
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    return out;
}

// FNV-1a, 64 bits, in hexadecimal: tells two report texts apart in the ledger.
std::string fingerprint(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[24];
    // Zero-padded to exactly 16 hex digits, the fixed width that already_submitted matches between
    // tabs.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string utc_now(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// curl's exit codes for a connection that was never made: nothing reached the MPC.
bool never_connected(int code) {
    // Only labels an attempt "not sent" in the ledger; already_submitted skips such lines, so that
    // report may be sent for real again.
    return code == 6 || code == 7 || code == 35 || code == 60 || code == 77;
}

// A file name inside curl's double-quoted form value: '"' and '\\' escaped.
std::string form_quoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        // Example: the path a"b\c becomes a\"b\\c, so curl reads the whole name as one file name.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

bool email_valid(const std::string& t) {
    const size_t at = t.find('@');
    if (at == std::string::npos || at == 0 || t.find('@', at + 1) != std::string::npos) return false;
    if (t.size() > 254) return false;
    const std::string local = t.substr(0, at), domain = t.substr(at + 1);
    for (char c : local)
        if (!letter(c) && !digit(c) && std::string("._%+-").find(c) == std::string::npos) return false;
    if (local.front() == '.' || local.back() == '.') return false;
    if (domain.empty() || domain.front() == '-' || domain.front() == '.') return false;
    if (domain.find("..") != std::string::npos) return false;
    for (char c : domain)
        if (!letter(c) && !digit(c) && c != '-' && c != '.') return false;
    const size_t dot = domain.rfind('.');
    if (dot == std::string::npos || domain.size() - dot - 1 < 2) return false;
    for (size_t i = dot + 1; i < domain.size(); ++i)
        if (!letter(domain[i])) return false;
    return true;
}

std::vector<std::string> submission_args(const std::string& report_path,
                                         const std::string& answer_path,
                                         const std::string& mpc_code, const std::string& email,
                                         bool test) {
    // Standard curl options: "-q" first stops curl reading a user config file, and "--form-string"
    // sends values literally, so an '@' or '<' in the e-mail or code is not taken as a file. Only
    // the source field uses "-F" with '@', to upload the report.
    std::vector<std::string> args = {"curl", "-q", "-s", "--max-time", "60", "-o", answer_path,
                                     "--form-string", "ack=Orvane " + mpc_code,
                                     "--form-string", "ac2=" + email,
                                     "--form-string", "obj_type=Unclassified",
                                     "-F", "source=@\"" + form_quoted(report_path) + "\""};
    const std::string ca = orvane::net::curl_ca_file();
    if (!ca.empty()) {
        args.push_back("--cacert");
        args.push_back(ca);
    }
    // Test mode posts to the same host, with "_test" appended to the path.
    args.push_back("https://" + orvane::net::mpc_host() + "/submit_psv" + (test ? "_test" : ""));
    return args;
}

bool already_submitted(const std::string& folder, const std::string& report) {
    std::ifstream in(folder + kLedger);
    // The tabs around the fields keep the fingerprint from matching inside another field; "real"
    // limits the check to real submissions.
    const std::string mark = "\treal\t" + fingerprint(report) + "\t";
    std::string line;
    // A matching line counts unless its outcome is "not sent", so both "answered" and "unknown"
    // block a resend.
    while (std::getline(in, line))
        if (line.find(mark) != std::string::npos && line.find("\tnot sent\t") == std::string::npos)
            return true;
    return false;
}

SubmissionOutcome submit_report(const Submission& s, const std::atomic<bool>* quitting) {
    SubmissionOutcome out;
    // Test submissions skip the ledger check and may be repeated.
    if (!s.test && already_submitted(s.folder, s.report)) {
        out.message = tr("This report was already sent to the MPC; it is not sent twice (see mpc_submissions.txt).");
        return out;
    }
    const std::string report_path = s.folder + "ADESReport.psv";
    const std::string answer_path = s.folder + "mpc_resp.txt";
    std::string error;
    // Without the report on disk curl has nothing to upload, so the attempt ends here and no
    // ledger line is written.
    if (!write_file_atomically(report_path, s.report, &error)) {
        out.message = tr("Submission failed (no internet?).") + std::string(" ") + error;
        return out;
    }
    std::remove(answer_path.c_str());  // no earlier answer passes for this one
    const int code = orvane::net::run_process(
        submission_args(report_path, answer_path, s.mpc_code, s.email, s.test), nullptr, quitting);
    // Only exit code 0 counts as an answer. At most 1 MiB of it is read, and the first 600 bytes
    // go into the outcome.
    const std::string answer = code == 0 ? read_file(answer_path, 1 << 20) : std::string();
    out.answered = code == 0;
    out.answer = answer.substr(0, 600);
    out.message = out.answered ? tr("MPC answer: ") + out.answer : tr("Submission failed (no internet?).");

    // What was sent, and what came back, kept beside the report.
    const std::string mode = s.test ? "test" : "real";
    const std::string stamp = utc_now("%Y%m%dT%H%M%SZ");
    std::error_code ec;
    std::filesystem::create_directories(s.folder + "sent", ec);
    std::string base = "sent/ADESReport_" + stamp + "_" + mode;
    // Copies made in the same second get _2, _3 and so on, so an earlier copy is never
    // overwritten.
    for (int n = 2; std::filesystem::exists(s.folder + base + ".psv", ec); ++n)
        base = "sent/ADESReport_" + stamp + "_" + mode + "_" + std::to_string(n);
    write_file_atomically(s.folder + base + ".psv", s.report);
    if (out.answered) write_file_atomically(s.folder + base + "_answer.txt", answer);
    const std::string outcome = out.answered ? "answered"
                                : never_connected(code) ? "not sent"
                                                        : "unknown";
    // Append mode adds one line per attempt; the e-mail address is not written.
    std::ofstream ledger(s.folder + kLedger, std::ios::app);
    ledger << utc_now("%Y-%m-%dT%H:%M:%SZ") << '\t' << mode << '\t' << fingerprint(s.report) << '\t'
           << s.report.size() << " bytes\t" << outcome << "\tcurl " << code << '\t' << base << ".psv\n";
    return out;
}

}  // namespace orvane_app
