/*
 * Downloads a catalogue table by trying each VizieR mirror in turn with the request the engine
 * built, putting each mirror's host in place of the request's own host. The first answer that
 * looks like a table is saved as catalog.tsv in the user directory. url_host and substitute_host
 * rewrite the request, while looks_like_html and count_numeric_lines decide whether an answer is
 * accepted. Progress, the saved path and failure are reported through the job's optional
 * callbacks, and each text passes through its optional translator. The job's cancel flag is
 * checked before each mirror and again once the loop has ended.
 */
#include "net/catalog_download.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "net/hosts.h"

namespace orvane::net {
namespace {

// Shown when no mirror gave an acceptable table, and also when the job was cancelled.
const char* const kNoMirror =
    "No VizieR mirror answered (no internet?). Load a catalog file (Gaia DR3 TSV).";

// Without a translator the English text is used as it is.
std::string text_of(const CatalogDownload& job, const char* english) {
    return job.translate ? job.translate(english) : std::string(english);
}

void status(const CatalogDownload& job, const std::string& text) {
    if (job.set_status) job.set_status(text);
}

}  // namespace

// Empty text gives 7. Text that does not start with a number, or that is out of range or not
// finite, gives 0. Anything else is rounded to the nearest integer, so "3.6" gives 4 and "2abc"
// gives 2.
int catalog_kind_from_setting(const std::string& text) {
    if (text.empty()) return 7;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) return 0;
    // Keeps the value well inside int before std::lround and the cast.
    if (v > 1e9 || v < -1e9) return 0;   // no catalogue kind; avoids overflow
    return static_cast<int>(std::lround(v));
}

std::string url_host(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    std::size_t end = url.find_first_of("/?#", scheme.size());
    if (end == std::string::npos) end = url.size();
    return url.substr(scheme.size(), end - scheme.size());
}

// Only the first occurrence is replaced. An empty primary host (a request that is not https)
// leaves the request unchanged, so every mirror is then sent the same URL.
std::string substitute_host(const std::string& request, const std::string& primary_host,
                            const std::string& host) {
    if (primary_host.empty()) return request;
    std::size_t at = request.find(primary_host);
    if (at == std::string::npos) return request;
    std::string out = request;
    out.replace(at, primary_host.size(), host);
    return out;
}

int count_numeric_lines(const std::string& body) {
    int count = 0;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        // An empty line starts with '\n' and is never counted. A row whose first character is '-'
        // is not counted either, because only digits and blanks may lead a counted line.
        const char first = body[start];
        if ((first >= '0' && first <= '9') || first == ' ') {
            // A line led by blanks is a table row only when a number follows them (the
            // indented markup of an HTML page is not).
            const std::size_t k = body.find_first_not_of(' ', start);
            // A line made only of blanks, or one whose next non-blank lies beyond this line, sees
            // '\n' and is not counted.
            const char c = k < end ? body[k] : '\n';
            if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') ++count;
        }
        start = end + 1;
    }
    return count;
}

bool looks_like_html(const std::string& body) {
    const std::size_t k = body.find_first_not_of(" \t\r\n");
    if (k == std::string::npos || body[k] != '<') return false;
    // Only the first 512 characters after the leading white space are lowercased and searched.
    std::string head = body.substr(k, 512);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos;
}

bool download_catalog(const CatalogDownload& job) {
    // The primary mirror is the host the engine wrote into the request.
    const std::string primary = url_host(job.request);
    std::string body;
    std::string answered;
    // Mirrors are tried in the order vizier_mirrors gives them. The loop stops at the first
    // accepted answer, and a failed request moves on to the next mirror.
    for (const std::string& host : vizier_mirrors()) {
        if (job.cancel != nullptr && job.cancel->load()) break;
        status(job, text_of(job, "Downloading catalog from ") + host + "\xE2\x80\xA6");
        const std::string url = substitute_host(job.request, primary, host);
        std::string answer;
        if (!http_get(job.net, url, answer, job.cancel, 40, 2, 200)) continue;
        // A captive portal or a proxy answers 200 with a page of its own: not a table.
        if (!looks_like_html(answer) && count_numeric_lines(answer) > 4) {
            body.swap(answer);
            answered = host;
            break;
        }
    }
    // A cancel that arrives after a mirror has already answered still discards that answer.
    if (answered.empty() || (job.cancel != nullptr && job.cancel->load())) {
        status(job, text_of(job, kNoMirror));
        return false;
    }

    // With no user directory the file goes to the working directory. The directory is never empty
    // here, so back() is valid.
    std::string dir = job.net.user_dir.empty() ? std::string("./") : job.net.user_dir;
    if (dir.back() != '/') dir += '/';
    const std::string path = dir + "catalog.tsv";
    {
        // Truncating replaces any catalogue saved earlier. The stream closes at the end of the
        // block, before the path is reported.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    if (job.set_catalog_path) job.set_catalog_path(path);
    status(job, text_of(job, "Catalog downloaded from ") + answered + ".");
    return true;
}

}  // namespace orvane::net
