#pragma once
// Which management servers the agent may be moved to from the page or a datagram besides those the
// platform itself offers: the INI key "serverAllow" of "conf/app.conf". Pure and thread-safe once
// built.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "selfServiceManage/authority.hpp"

namespace morva::selfServiceManage {

// An address that the agent may take as its ServerAddress: "http://" or "https://" (in lower
// case), a host, an optional port and an optional path that begins with "/".
struct PlatformAddress {
  std::string scheme;  // "http" or "https"
  Authority authority;
  std::string path;  // "" or beginning with "/"

  int port() const { return authority.port.value_or(scheme == "https" ? 443 : 80); }
  // Whether its host is this machine by its very text: localhost (with or without a final dot),
  // *.localhost, 127.0.0.0/8, 0.0.0.0/8 (also in the older IPv4 forms that libcurl reads, such as
  // 127.1 or 2130706433), ::1 or ::. Any local user may listen there on a free port.
  bool local() const;
};

// The address taken apart, or why it is none of that form: a user name or password, a query, a
// fragment, blanks and control characters are refused as well.
std::expected<PlatformAddress, std::string> ParsePlatformAddress(std::string_view text);

class ServerAllow {
 public:
  // Admits nothing (no "serverAllow", or an empty one).
  ServerAllow() = default;

  // The entries of the INI value, separated by commas, blanks around them ignored: "*" admits every
  // address; an address ("https://platform.example.com:8443/base") admits itself, its host compared
  // in any case; a host ("platform.example.com", "10.0.0.5", "[2001:db8::5]"), with a port when it
  // must be that one ("platform.example.com:8443"), admits every address on it; "*.example.com"
  // admits every host below example.com (not example.com itself). An entry of no such form is added
  // to `rejected` (when given) and admits nothing.
  static ServerAllow Parse(std::string_view list, std::vector<std::string>* rejected = nullptr);

  bool Admits(const PlatformAddress& address) const;

  // The entries of the INI value that admit an address where any local user may listen: "*", and a
  // host of this machine (as PlatformAddress::local tells it) without a port.
  static std::vector<std::string> OpenToLocalUsers(std::string_view list);
  bool AdmitsEverything() const { return everything_; }

 private:
  struct HostEntry {
    std::string host;    // lower case; for a pattern, the part after "*."
    bool below = false;  // "*.": every host that ends with "." + host
    int port = 0;        // 0: any port
  };

  bool everything_ = false;
  std::vector<PlatformAddress> addresses_;
  std::vector<HostEntry> hosts_;
};

}  // namespace morva::selfServiceManage
