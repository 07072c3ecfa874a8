// Web-service hosts, all in one place. Each default can be replaced through an
// environment variable (used by the tests to point at a local server):
//   ORVANE_VIZIER_MIRRORS   comma-separated hosts, in the order tried
//   ORVANE_SESAME_HOST, ORVANE_TAP_HOST, ORVANE_SKYBOT_HOST, ORVANE_MPC_HOST
// A host is a name or IPv4 address with an optional ":port"; anything else in a
// variable is ignored and the default is used.
// ORVANE_CURL_CACERT names an extra certificate-authority file handed to curl
// (--cacert), for tests against a local server with its own certificate.
#pragma once

#include <string>
#include <vector>

namespace orvane::net {

// VizieR mirrors in the order tried: South Africa, the primary mirror (the host
// the engine writes into catalogue requests), North America.
std::vector<std::string> vizier_mirrors();
std::string vizier_primary_host();   // default primary mirror host
std::string sesame_host();           // CDS name resolver
std::string tap_host();              // astronomical object database TAP service
std::string skybot_host();           // SkyBoT cone search
std::string mpc_host();              // MPC submission interface

// Extra CA file for curl, or "" (the normal case).
std::string curl_ca_file();

// True for "name[:port]" made only of letters, digits, '.', '-' (port 1-65535).
bool valid_host(const std::string& host);

}  // namespace orvane::net
