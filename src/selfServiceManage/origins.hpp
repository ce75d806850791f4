#pragma once
// Which web pages may change the agent's settings through the self-service server: only its own.
// A browser names the page that sends a request in the Origin header; a page of any other site
// (or a sandboxed frame, "null") must not be able to move the agent to another server.
#include <string>
#include <string_view>
#include <vector>

namespace morva::selfServiceManage {

class OwnOrigins {
 public:
  OwnOrigins() = default;
  // The server's own origins on `port`: http://127.0.0.1:port, http://localhost:port and, when
  // `configuredHost` (the address the server listens on) is not empty, http://configuredHost:port.
  OwnOrigins(const std::string& configuredHost, int port);

  // Whether a request with this Origin header may change anything. A request without the header
  // does not come from a web page's script or form (browsers always send it with a POST).
  bool allows(bool hasOrigin, std::string_view origin) const;

  const std::vector<std::string>& list() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace morva::selfServiceManage
