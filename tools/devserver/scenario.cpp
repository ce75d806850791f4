/*
 * Reads scenario.json and turns its members into replies. LoadScenario parses the file and checks
 * member types; the functions that take the Json afterwards rely on those checks and read the
 * values without repeating them. RouteReply looks for an answer to a method and path, first under
 * "routes" and then among the built-in addresses, and ReplyOf makes a Reply of the JSON it finds.
 * WithListValidator can then tag a reply or replace it with a 304, while DownloadRulesOf reads
 * "downloads" apart from routing. No scenario is kept between calls, so an edited file takes
 * effect at the next load.
 */
#include "scenario.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ascii.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::devserver {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultApiContext = "/api";
constexpr std::string_view kDefaultGetSoftWare = "/patch/software/getSoftWareVersion";
constexpr std::string_view kDefaultGetInfluxDbAddress = "/patch/software/getInfluxdb";
constexpr std::string_view kDeclareInfo = "/patch/software/declareInfo";
constexpr std::string_view kTerminalInfo = "/patch/software/terminalInfo";
constexpr std::string_view kDictItem = "/sys/dict/getDictItem/";

// Members of a reply form; an object made only of these (with the right types) is a reply form.
constexpr std::array<std::string_view, 6> kReplyMembers{"status", "body", "json", "contentType", "delayMs", "headers"};

// get throws on a value that is not a string, so a name read through here also belongs in the text
// loop of checkTypes. An empty string counts as set and does not give the fallback.
std::string textMember(const Json& scenario, const char* name, std::string_view fallback) {
  auto it = scenario.find(name);
  return it == scenario.end() ? std::string(fallback) : it->get<std::string>();
}

std::string typeFailure(std::string_view name, std::string_view type) {
  return "scenario.json: \"" + std::string(name) + "\" must be " + std::string(type);
}

// The members of "downloads", each a whole number of at least `least`.
struct CountMember {
  const char* name;
  std::uint64_t least;
};
// checkDownloads accepts these names alone, so a member newly read in DownloadRulesOf must be
// added here too, or scenarios that use it are refused.
constexpr std::array<CountMember, 5> kDownloadMembers{
    {{"cutAfterBytes", 0}, {"cutEvery", 1}, {"bytesPerSecond", 1}, {"maxConcurrent", 0}, {"retryAfter", 0}}};

// Parsed non-negative integers are stored as unsigned and end at the first test. The signed branch
// rejects negatives before the cast, which would otherwise turn -1 into a huge count. A value
// written as 5.0 is a float and is refused.
bool isCountOfAtLeast(const Json& value, std::uint64_t least) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= least;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(value.get<std::int64_t>()) >= least;
}

// A member of "downloads" that is misspelt would leave a test without the fault it asked for, so
// unknown members are refused like wrong types.
std::optional<std::string> checkDownloads(const Json& scenario) {
  auto downloads = scenario.find("downloads");
  if (downloads == scenario.end()) return std::nullopt;
  if (!downloads->is_object()) return typeFailure("downloads", "an object");
  for (const auto& [name, value] : downloads->items()) {
    auto member = std::find_if(kDownloadMembers.begin(), kDownloadMembers.end(),
                               [&](const CountMember& m) { return name == m.name; });
    if (member == kDownloadMembers.end()) return "scenario.json: \"downloads\" has no member \"" + name + "\"";
    if (!isCountOfAtLeast(value, member->least)) {
      return typeFailure("downloads." + name, "a whole number of at least " + std::to_string(member->least));
    }
  }
  return std::nullopt;
}

// The scenario's members that the server reads must have the type it reads them as; saying so at
// load time beats a confusing answer later.
std::optional<std::string> checkTypes(const Json& scenario) {
  for (const char* name : {"apiContext", "getSoftWare", "getInfluxDbAddress"}) {
    auto it = scenario.find(name);
    if (it != scenario.end() && !it->is_string()) return typeFailure(name, "a text");
  }
  for (const char* name : {"dictItems", "routes"}) {
    auto it = scenario.find(name);
    if (it != scenario.end() && !it->is_object()) return typeFailure(name, "an object");
  }
  // WithListValidator reads this member with value(), which throws when the stored type is not a
  // boolean.
  if (auto it = scenario.find("listETag"); it != scenario.end() && !it->is_boolean())
    return typeFailure("listETag", "true or false");
  return checkDownloads(scenario);
}

// One unknown member or one wrong type makes the whole object plain JSON to send as it stands.
// {"status": 503} is a reply form, but {"code": 200} and {"status": "ok"} are bodies, and so is
// {}.
bool isReplyForm(const Json& answer) {
  if (!answer.is_object() || answer.empty()) return false;
  for (const auto& [name, value] : answer.items()) {
    bool known = false;
    for (auto member : kReplyMembers) known = known || name == member;
    if (!known) return false;
    if (name == "status" &&
        !(value.is_number_integer() && value.get<long long>() >= 100 && value.get<long long>() <= 999))
      return false;
    if ((name == "body" || name == "contentType") && !value.is_string()) return false;
    if (name == "delayMs" && !(value.is_number() && value.get<double>() >= 0)) return false;
    if (name == "headers") {
      if (!value.is_object()) return false;
      for (const auto& header : value) {
        if (!header.is_string()) return false;
      }
    }
  }
  return true;
}

Reply jsonReply(const Json& value, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

// The answer a scenario gives under `name` of `holder`, or the default when it names none.
Reply answerOr(const Json& holder, const std::string& name, const std::optional<Json>& fallback) {
  auto it = holder.find(name);
  if (it != holder.end()) return ReplyOf(*it);
  return fallback ? jsonReply(*fallback) : NotFoundReply();
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // Some character other than a blank exists here, so the second search cannot fail. For " a "
  // both positions are 1 and the length is 1.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// If-None-Match compares weakly: "W/" aside, the tags must be equal.
bool namesTag(std::string_view ifNoneMatch, std::string_view etag) {
  auto opaque = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  // An empty header value never enters the loop and matches nothing, so a request without a
  // validator gets the full reply.
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    // Without a comma the count is npos, and substr takes the rest of the text as the last tag.
    const std::string_view tag = trimmed(ifNoneMatch.substr(0, comma));
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> headerOf(const Reply& reply, std::string_view name) {
  for (const auto& [field, value] : reply.headers) {
    if (base::AsciiEqualNoCase(field, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> LoadScenario(const std::filesystem::path& dir) {
  const auto file = dir / "scenario.json";
  std::string lastFailure;
  // A file read while it is being rewritten can be cut short, so a failed open or parse is tried
  // again: five attempts with 20 ms between them, at most 80 ms of waiting. Only the last failure
  // is reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::error_code ec;
      // A missing file is an empty scenario, in which the defaults apply, and not an error.
      if (!std::filesystem::exists(file, ec)) return Json::object();
      lastFailure = "scenario.json: cannot be opened";
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json scenario = Json::parse(text.str(), nullptr, false);
    if (scenario.is_discarded()) {
      lastFailure = "scenario.json: not valid JSON";
      continue;
    }
    // From here the text is complete JSON, so a wrong shape or type is reported at once and not
    // retried.
    if (!scenario.is_object()) return std::unexpected(std::string("scenario.json: not a JSON object"));
    if (auto failure = checkTypes(scenario)) return std::unexpected(*failure);
    return scenario;
  }
  return std::unexpected(lastFailure);
}

// Gives nullopt when neither "routes" nor a built-in address matches, which leaves the request to
// the caller. A known path with the wrong method is a 405 instead.
std::optional<Reply> RouteReply(const Json& scenario, std::string_view method, std::string_view path) {
  if (auto routes = scenario.find("routes"); routes != scenario.end()) {
    // The key is matched exactly, as in "GET /api/x", and is tried before the built-in addresses,
    // so an entry can replace one of them. A HEAD request does not find a "GET" entry.
    std::string key = std::string(method) + " " + std::string(path);
    if (auto it = routes->find(key); it != routes->end()) return ReplyOf(*it);
  }

  const std::string api = textMember(scenario, "apiContext", kDefaultApiContext);
  // `answer` is the scenario member that holds the reply; an empty `fallback` means a 404 when
  // that member is absent.
  struct Route {
    std::string path;
    std::string_view method;
    std::string answer;
    std::optional<Json> fallback;
  };
  const Route routes[] = {
      {DistributionListPath(scenario), "GET", "distributionList", Json::object()},
      {api + std::string(kDeclareInfo), "PUT", "declareInfo", Json{{"code", 200}, {"message", "ok"}}},
      {api + std::string(kTerminalInfo), "PUT", "terminalInfo", Json{{"code", 200}, {"message", "ok"}}},
      {api + textMember(scenario, "getInfluxDbAddress", kDefaultGetInfluxDbAddress), "GET", "influxDbAddress",
       std::nullopt},
  };
  // HEAD is answered like GET, as HTTP servers do.
  auto sameMethod = [&](std::string_view wanted) { return method == wanted || (wanted == "GET" && method == "HEAD"); };
  // The first row with the path decides, even when it ends in a 405. If a scenario gives two rows
  // the same path, the later one is never reached.
  for (const auto& route : routes) {
    if (path != route.path) continue;
    if (!sameMethod(route.method)) return ErrorReply(405, "method not allowed: use " + std::string(route.method));
    return answerOr(scenario, route.answer, route.fallback);
  }

  const std::string dictPrefix = api + std::string(kDictItem);
  // The item name must not be empty: the bare prefix falls through to nullopt. A path ending in
  // "getDictItem/foo" looks up "foo" in "dictItems" and gets a 404 if it is not there.
  if (path.starts_with(dictPrefix) && path.size() > dictPrefix.size()) {
    if (!sameMethod("GET")) return ErrorReply(405, "method not allowed: use GET");
    static const Json kNoItems = Json::object();
    auto items = scenario.find("dictItems");
    return answerOr(items == scenario.end() ? kNoItems : *items, std::string(path.substr(dictPrefix.size())),
                    std::nullopt);
  }
  return std::nullopt;
}

// The parts are joined without adding a slash, so "getSoftWare" has to bring its own. With neither
// member set the result is "/api/patch/software/getSoftWareVersion".
std::string DistributionListPath(const Json& scenario) {
  return textMember(scenario, "apiContext", kDefaultApiContext) +
         textMember(scenario, "getSoftWare", kDefaultGetSoftWare);
}

DownloadRules DownloadRulesOf(const Json& scenario) {
  DownloadRules rules;
  auto downloads = scenario.find("downloads");
  if (downloads == scenario.end()) return rules;
  // Absent and 0 stay distinct: "maxConcurrent": 0 is passed on as a limit of 0, while leaving it
  // out gives nullopt.
  auto count = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = downloads->find(name);
    if (it == downloads->end()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  rules.cutAfterBytes = count("cutAfterBytes");
  rules.cutEvery = count("cutEvery").value_or(1);
  rules.bytesPerSecond = count("bytesPerSecond");
  rules.maxConcurrent = count("maxConcurrent");
  rules.retryAfter = count("retryAfter").value_or(30);
  return rules;
}

Reply WithListValidator(const Json& scenario, Reply reply, std::string_view ifNoneMatch) {
  if (!scenario.value("listETag", true) || reply.status != 200) return reply;
  std::string etag = headerOf(reply, "ETag").value_or("");
  // A tag that the scenario set in the reply's headers, in any letter case, is kept. Otherwise it
  // is derived from the body, so the same list keeps its tag across reloads and a changed one gets
  // a new tag.
  if (etag.empty()) {
    utils::Sha256 digest;
    digest.Update(reply.body);
    // The first 32 of the digest's 64 hex digits, inside the quotes that are part of an ETag.
    etag = "\"" + digest.Hex().substr(0, 32) + "\"";
    reply.headers.emplace_back("ETag", etag);
  }
  if (!namesTag(ifNoneMatch, etag)) return reply;
  // Only the delay and the tag carry over, so a slow scenario stays slow for a 304 too; the body
  // and the other headers are left out.
  Reply notModified;
  notModified.status = 304;
  notModified.contentType.clear();
  notModified.delay = reply.delay;
  notModified.headers = {{"ETag", etag}};
  return notModified;
}

Reply ReplyOf(const Json& answer) {
  if (!isReplyForm(answer)) return jsonReply(answer);
  Reply reply;
  reply.status = answer.value("status", 200);
  // "json" wins when "body" is given as well. With neither, as in {"status": 503}, the reply is an
  // empty text.
  if (auto json = answer.find("json"); json != answer.end()) {
    reply.body = json->dump();
  } else {
    reply.body = answer.value("body", std::string());
    reply.contentType = "text/plain; charset=utf-8";
  }
  // Must follow the branch above, whose content type serves as the default here.
  reply.contentType = answer.value("contentType", reply.contentType);
  // Fractions are accepted and cut off: 2.7 becomes 2 ms.
  reply.delay = std::chrono::milliseconds(static_cast<long long>(answer.value("delayMs", 0.0)));
  if (auto headers = answer.find("headers"); headers != answer.end()) {
    for (const auto& [name, value] : headers->items()) reply.headers.emplace_back(name, value.get<std::string>());
  }
  return reply;
}

Reply NotFoundReply() {
  Reply reply;
  reply.status = 404;
  reply.contentType = "text/html; charset=utf-8";
  reply.body =
      "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
      "<body><h1>404 Not Found</h1></body></html>\n";
  return reply;
}

// The closing newline is added here, so callers pass the text without one.
Reply ErrorReply(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::move(text) + "\n";
  return reply;
}

}  // namespace morva::devserver
