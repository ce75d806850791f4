#pragma once
// Which requests may change the agent's settings through the self-service server: only those sent
// to the agent itself by its own pages. The Host header tells which name the client used to reach
// the server, so a site that points its own name at 127.0.0.1 is still told apart; the Origin
// header, which browsers send with every POST, names the page that sent the request.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "selfServiceManage/authority.hpp"

namespace morva::selfServiceManage {

// The numeric addresses (IPv4 and IPv6, no zone) of this machine's network cards; empty when they
// cannot be listed.
std::vector<std::string> CardAddresses();

class SameOrigin {
 public:
  using CardLister = std::function<std::vector<std::string>()>;

  SameOrigin() = default;  // allows nothing
  // The server listening on `configuredHost` (the address it was given, may be empty) and `port`.
  // `cards` is asked for the card addresses only when a request names none of the others.
  SameOrigin(std::string configuredHost, int port, CardLister cards = CardAddresses);

  // Whether a request with these Host and Origin header values (every occurrence, in order) may
  // change the agent: exactly one Host that names this server, and at most one Origin, which is
  // http:// followed by a name of this server with the same port. A name of this server is a
  // loopback address, "localhost", the configured host or a card's address; the port is the
  // listening port (80 when none is written). No Origin means no web page sent the request.
  bool allows(const std::vector<std::string>& hosts, const std::vector<std::string>& origins) const;

  // Whether "host[:port]" (an authority as in the Host header) names this server.
  bool namesThisServer(std::string_view authority) const;

 private:
  std::string configuredHost_;  // lower case, without brackets
  int port_ = -1;
  CardLister cards_;
};

}  // namespace morva::selfServiceManage
