#pragma once
// The agent's HTTP client: JSON GET and PUT towards the management server, a body fetch and a
// streaming GET for downloads.
//
// Plain requests go through one process-wide pool of reusable connections and honour the proxy
// variables of the environment (http_proxy, https_proxy, all_proxy, no_proxy). An address that
// contains "https" anywhere goes through the secure variant: a client made for that one request,
// never through a proxy, the certificate checked against the system's authorities and the host
// name. Redirects are followed; the HTTP status is never looked at. Every request has a connect
// limit and a stall limit, and an answer read whole has a size limit (see HttpLimits); an answer
// over that limit fails the request like a transport failure. All functions may be called from any
// thread at once.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace morva::utils {

// A request gives up when the connection is not made within `connect`, or when no byte moves for
// `stall` (whole seconds, at least one). An answer that is read whole (every request but the
// streaming download) fails once it grows past `answer` bytes: no list this server sends comes
// near it, and memory must not follow whatever size a server sends.
struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
  std::size_t answer = std::size_t{16} << 20;
};

// The limits that requests started from now on use. Safe from any thread; tests lower them.
HttpLimits GetHttpLimits();
void SetHttpLimitsForTest(HttpLimits limits);

// Closes the connections that the plain client keeps for reuse and that no request is using (a
// server that is going away then sees its clients leave at once).
void CloseIdleConnections();

// GETs the address and returns its body as a JSON object, whatever the HTTP status. None when no
// answer arrived (one Error entry with the failure's text) or the body is not a JSON object.
std::optional<JsonMap> GetHttp(const std::string& url);
// GetHttp through a client made for this request, without a proxy.
std::optional<JsonMap> getHttps(const std::string& url);

// PUTs the map as compact JSON ("Content-Type: application/json;charset=utf-8") and returns the
// answer's body, whatever the HTTP status. A failure (logged once at Error level with its own text)
// when the body cannot be made, no answer arrived or the body could not be read to its end.
std::expected<std::string, std::string> PutJson(const std::string& url, const JsonMap& body);
// PutJson through a client made for this request, without a proxy.
std::expected<std::string, std::string> putHttpsJson(const std::string& url, const JsonMap& body);

// GETs the address through the shared plain client (for every scheme) and returns the whole body,
// whatever the HTTP status; a body cut short ends where the reading stopped. The failure's text
// when no answer arrived. Logs nothing.
std::expected<std::string, std::string> GetBody(const std::string& url);

// GETs the address through the shared plain client (for every scheme) and streams the body.
// `onAnswer` runs once, when the final answer's header has arrived; its failure aborts the transfer
// and is returned. `onBody` then gets the body piece by piece; returning false ends the transfer
// quietly. Returns the transport failure's text when no answer arrived; a failure after the answer
// began is not reported. Logs nothing.
std::expected<void, std::string> StreamGet(const std::string& url,
                                           const std::function<std::expected<void, std::string>()>& onAnswer,
                                           const std::function<bool(std::string_view)>& onBody);

}  // namespace morva::utils
