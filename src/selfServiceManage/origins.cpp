#include "selfServiceManage/origins.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace morva::selfServiceManage {

// Browsers write the scheme and host of an origin in lower case; the comparison follows suit so
// that a configured "LocalHost" still matches.
OwnOrigins::OwnOrigins(const std::string& configuredHost, int port) {
  // Appended rather than `":" + std::to_string(port)`: g++ 12 at -O2 warns (-Wrestrict) on a literal
  // put before a temporary string, wrongly.
  const std::string suffix = std::string(":").append(std::to_string(port));
  origins_ = {"http://127.0.0.1" + suffix, "http://localhost" + suffix};
  if (!configuredHost.empty()) {
    // An IPv6 address appears in brackets in an origin.
    bool ipv6 = configuredHost.find(':') != std::string::npos && configuredHost.front() != '[';
    std::string host = base::AsciiLower(ipv6 ? "[" + configuredHost + "]" : configuredHost);
    std::string origin = "http://" + host + suffix;
    if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) origins_.push_back(origin);
  }
}

bool OwnOrigins::allows(bool hasOrigin, std::string_view origin) const {
  if (!hasOrigin) return true;
  return std::find(origins_.begin(), origins_.end(), base::AsciiLower(origin)) != origins_.end();
}

}  // namespace morva::selfServiceManage
