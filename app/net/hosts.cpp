/*
 * Resolves the web-service hosts: each getter returns its environment variable when valid_host
 * accepts it, otherwise a fixed default. The VizieR list comes from a comma-separated variable,
 * and a single invalid entry makes the whole list fall back to the three defaults rather than
 * keeping the good entries. valid_host checks the name part character by character and an optional
 * decimal port. curl_ca_file passes its variable through without any check.
 */
#include "net/hosts.h"

#include <cstdlib>

namespace orvane::net {
namespace {

// An unset variable gives "", so callers treat unset and empty the same way.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// An empty or invalid override falls back silently; nothing reports the rejection.
std::string host_or_default(const char* variable, const char* fallback) {
    std::string h = env_text(variable);
    return valid_host(h) ? h : std::string(fallback);
}

}  // namespace

bool valid_host(const std::string& host) {
    // The 253-character limit applies to the whole text, port included.
    if (host.empty() || host.size() > 253) return false;
    // Only the first colon splits name from port; "a:1:2" leaves "1:2" as the port, which then
    // fails the digit check.
    std::size_t colon = host.find(':');
    std::string name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    // A leading '-' or '.' is refused, but a trailing dot is accepted.
    if (name.front() == '-' || name.front() == '.') return false;
    if (colon == std::string::npos) return true;
    std::string port = host.substr(colon + 1);
    // At most five digits keeps strtol far from overflow; leading zeros pass, so "00080" reads as
    // port 80.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    long p = std::strtol(port.c_str(), nullptr, 10);
    // "65536" has five digits but is out of range, and "0" is refused too.
    return p >= 1 && p <= 65535;
}

std::string vizier_primary_host() { return "vizier.cds.unistra.fr"; }

std::vector<std::string> vizier_mirrors() {
    std::vector<std::string> defaults = {"vizier.idia.ac.za", vizier_primary_host(),
                                         "vizier.cfa.harvard.edu"};
    std::string list = env_text("ORVANE_VIZIER_MIRRORS");
    if (list.empty()) return defaults;
    std::vector<std::string> hosts;
    std::size_t start = 0;
    // The <= makes a trailing comma produce an empty last piece, so "a,b," or "a,,b" fails
    // valid_host and returns the defaults.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string h = list.substr(start, comma - start);
        if (!valid_host(h)) return defaults;
        hosts.push_back(h);
        start = comma + 1;
    }
    return hosts.empty() ? defaults : hosts;
}

std::string sesame_host() { return host_or_default("ORVANE_SESAME_HOST", "cds.unistra.fr"); }
std::string tap_host() { return host_or_default("ORVANE_TAP_HOST", "simbad.cds.unistra.fr"); }
std::string skybot_host() { return host_or_default("ORVANE_SKYBOT_HOST", "ssp.imcce.fr"); }
std::string mpc_host() { return host_or_default("ORVANE_MPC_HOST", "minorplanetcenter.net"); }

std::string curl_ca_file() { return env_text("ORVANE_CURL_CACERT"); }

}  // namespace orvane::net
