#pragma once
// The agent's HTTP client: JSON GET and PUT towards the management server, a body fetch and a
// streaming GET for downloads.
//
// Plain requests go through one process-wide pool of reusable connections and honour the proxy
// variables of the environment (http_proxy, https_proxy, all_proxy, no_proxy). An address that
// contains "https" anywhere goes through the secure variant: a client made for that one request,
// without a proxy (unless SetSecureViaProxy turned that on), the certificate checked against the
// system's authorities and the host name. Redirects are followed. The JSON helpers return what the
// answer holds whatever its status; GetBody and StreamGet give the answer's head (status and
// fields, see httpHead.hpp) to the callers that need it. Every request has a connect limit and a
// stall limit; an answer read whole has a size limit and a deadline, and must arrive to its end: an
// answer over the size, past the deadline or cut short fails the request like a transport failure.
// A streaming download has a floor under its rate instead (see HttpLimits).
// All functions may be called from any thread at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/httpHead.hpp"
#include "utils/json.hpp"

namespace morva::utils {

// A request gives up when the connection is not made within `connect`, or when no byte moves for
// `stall` (whole seconds, at least one). An answer that is read whole (every request but the
// streaming download) fails once it grows past `answer` bytes: no list this server sends comes
// near it, and memory must not follow whatever size a server sends. It also fails when it is not
// complete within `answerTime`, plus one second for every `answerBytesPerExtraSecond` bytes past its
// first `answerFreeBytes` that have arrived so far: a trickle cannot hold a loop for long, and a
// large answer that keeps a fair pace is never cut (5 minutes, 1 s per 4 KiB past the first MiB).
// A streaming GET instead ends when it runs below `streamFloor` bytes a second (or half its rate
// cap, where that is lower) for `stall`. `downloadTime` is what one download gets of a poll pass
// (file_do::DownFile).
struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
  std::size_t answer = std::size_t{16} << 20;
  std::chrono::milliseconds answerTime{std::chrono::minutes(5)};
  std::size_t answerFreeBytes = std::size_t{1} << 20;
  std::size_t answerBytesPerExtraSecond = 4096;
  std::uint64_t streamFloor = 1024;
  std::chrono::milliseconds downloadTime{std::chrono::minutes(30)};
};

// How long an answer read whole may have taken once `arrived` bytes of it are there.
std::chrono::milliseconds AnswerDeadline(const HttpLimits& limits, std::uint64_t arrived);

// The limits that requests started from now on use. Safe from any thread; tests lower them.
HttpLimits GetHttpLimits();
void SetHttpLimitsForTest(HttpLimits limits);

// Whether the secure variant takes the environment's proxy like the plain one (the app.conf key
// "secureViaProxy", for sites whose only way out is the proxy); off unless start-up turns it on.
// Requests started from then on follow it. Safe from any thread.
void SetSecureViaProxy(bool viaProxy);
bool SecureViaProxy();

// Closes the connections that the plain client keeps for reuse and that no request is using (a
// server that is going away then sees its clients leave at once).
void CloseIdleConnections();

// GETs the address and returns its body as a JSON object, whatever the HTTP status. None when no
// whole answer arrived (one Error entry with the failure's text) or the body is not a JSON object.
std::optional<JsonMap> GetHttp(const std::string& url);
// GetHttp through a client made for this request, without a proxy (see SetSecureViaProxy).
std::optional<JsonMap> getHttps(const std::string& url);

// PUTs the map as compact JSON ("Content-Type: application/json;charset=utf-8") and returns the
// answer's body, whatever the HTTP status. A failure (logged once at Error level with its own text)
// when the body cannot be made, no answer arrived or the body could not be read to its end.
std::expected<std::string, std::string> PutJson(const std::string& url, const JsonMap& body);
// PutJson through a client made for this request, without a proxy (see SetSecureViaProxy).
std::expected<std::string, std::string> putHttpsJson(const std::string& url, const JsonMap& body);

// An answer read whole.
struct Answer {
  AnswerHead head;
  std::string body;
};

// GETs the address through the shared plain client (for every scheme), with header lines of its own
// ("Name: value"), and returns the answer, whatever the HTTP status. The failure's text when no
// whole answer arrived (none, one cut short, one over the limits). Logs nothing.
std::expected<Answer, std::string> GetBody(const std::string& url, const std::vector<std::string>& headers = {});

// What a streaming GET adds to the request.
struct StreamRequest {
  std::vector<std::string> headers;                    // header lines of its own, "Name: value"
  std::uint64_t maxBytesPerSecond = 0;                 // the highest average rate to receive at; 0 = no cap
  std::optional<std::chrono::milliseconds> timeLimit;  // for the whole transfer; none: no limit of its own
};

// How a streaming GET ended once its answer had begun.
struct StreamEnd {
  AnswerHead head;
  bool complete = false;  // the body arrived to its end
  bool tooSlow = false;   // it ended running below its floor (HttpLimits::streamFloor) for the stall limit
  std::string failure;    // why it did not: the transport's text, or that the reader stopped it
};

using AnswerHandler = std::function<std::expected<void, std::string>(const AnswerHead&)>;
using BodyHandler = std::function<bool(std::string_view)>;

// GETs the address through the shared plain client (for every scheme) and streams the body.
// `onAnswer` runs once, when the final answer's header has arrived; its failure aborts the transfer
// and is returned. `onBody` then gets the body piece by piece; returning false ends the transfer
// (an incomplete end). Returns the transport failure's text when no answer arrived. Logs nothing.
std::expected<StreamEnd, std::string> StreamGet(const std::string& url, const AnswerHandler& onAnswer,
                                                const BodyHandler& onBody, const StreamRequest& request = {});

}  // namespace morva::utils
