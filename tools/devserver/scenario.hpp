#pragma once
// The scenario of the reference management server: which answer each request of the agent gets.
// A scenario is the JSON object of DIR/scenario.json (layout in README.md); it is read afresh for
// every request so that a test can change the answers while the server runs.
//
// All functions are pure apart from LoadScenario's file read, and thread-safe.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::devserver {

using Json = nlohmann::json;

// One HTTP answer as the server sends it.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the scenario's "downloads" member asks of file downloads (GETs of files under DIR/files).
struct DownloadRules {
  std::optional<std::uint64_t> cutAfterBytes;   // the connection is closed after this many body bytes...
  std::uint64_t cutEvery = 1;                   // ...of every cutEvery-th download
  std::optional<std::uint64_t> bytesPerSecond;  // each download sent at most this fast
  std::optional<std::uint64_t> maxConcurrent;   // downloads sent at once; the others get 503
  std::uint64_t retryAfter = 30;                // seconds, the Retry-After of that 503
};

// The scenario of DIR/scenario.json as a JSON object. A missing file is the empty scenario (every
// route at its default); a file that is not a JSON object, or whose known members have the wrong
// type, gives the failure's text. A file caught half-written (a test rewriting it in place) is read
// again a few times before it counts as broken.
std::expected<Json, std::string> LoadScenario(const std::filesystem::path& dir);

// The answer that the scenario gives to a request (decoded path, no query), or none when no route of
// the scenario takes the path: the caller then serves the files or a 404.
std::optional<Reply> RouteReply(const Json& scenario, std::string_view method, std::string_view path);

// The path of the distribution list request: the scenario's apiContext and getSoftWare.
std::string DistributionListPath(const Json& scenario);

// The download rules of a scenario that LoadScenario accepted (it checks their types).
DownloadRules DownloadRulesOf(const Json& scenario);

// The distribution list's answer with its validator, as a server that spares unchanged lists
// answers: a 200 gets a strong ETag made of its body's SHA-256 (unless the reply names an ETag of
// its own), and a request whose If-None-Match names that tag (compared weakly, or "*") gets 304
// with the tag and no body. The scenario's "listETag": false sends the reply as it is.
Reply WithListValidator(const Json& scenario, Reply reply, std::string_view ifNoneMatch);

// The reply for one answer value of the scenario: a reply form (status, body, json, contentType,
// delayMs, headers) or any other JSON value, sent as application/json.
Reply ReplyOf(const Json& answer);

// The small HTML page of a 404 (the agent stores error pages like files, so the body matters).
Reply NotFoundReply();

// A plain-text answer for the server's own failures (bad scenario, unreadable file).
Reply ErrorReply(int status, std::string text);

}  // namespace morva::devserver
