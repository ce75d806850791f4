#include "selfServiceManage/httpRest.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "selfServiceManage/origins.hpp"
#include "selfServiceManage/remotePath.hpp"
#include "selfServiceManage/serverMove.hpp"
#include "selfServiceManage/staticFiles.hpp"
#include "selfServiceManage/urlsInfo.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

// An address is a few hundred bytes; a larger body is no request of these pages.
constexpr std::size_t kMaxBody = 1 << 20;

const char* const kJsonType = "application/json; charset=utf-8";

// The answer of every endpoint: compact JSON, no line end.
void answerJson(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, kJsonType);
}

// {"<key>":"<text>"}
std::string oneMember(const char* key, const std::string& text) {
  return std::string("{\"") + key + "\":" + utils::MarshalJson(utils::Json(text)).value() + "}";
}

// Request data shown on the console: control characters and non-ASCII bytes as \xNN, so that a
// request cannot forge lines of its own.
std::string printable(std::string_view text) { return base::EscapeForLog(text, base::LogEscape::AsciiQuoted); }

void writeLine(std::FILE* stream, const std::string& line) {
  // One write per line, so lines of concurrent requests never mix.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

std::string clockText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &local);
  return text;
}

// One line a request on standard output, where the log's console copy goes: under systemd that is
// the journal, which gets neither while "log_console" is off.
void requestLog(const httplib::Request& req, const httplib::Response& res) {
  if (!log::EntriesOnStandardOutput()) return;
  writeLine(stdout, fmt::format("[HTTP] {} | {:3d} | {} | {} \"{}\"\n", clockText(), res.status,
                                printable(req.remote_addr), printable(req.method), printable(req.target)));
}

// The fault recovery: whatever the handler had put into the answer is dropped.
void recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr fault) {
  std::string what = "unknown fault";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  res = httplib::Response();
  corsMiddleware(res);
  res.status = 500;
  writeLine(stderr, fmt::format("[Recovery] {} {} \"{}\" panicked: {}\n", clockText(), printable(req.method),
                                printable(req.target), printable(what)));
}

// Only SO_REUSEADDR: a restarted agent can listen again at once, while no other process can bind
// the same port beside it and take a share of its connections.
void socketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::optional<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;  // like an address that names no port: any free port
  return base::WholeNumberOf(text, kBindPortGrammar);
}

std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Reads the body into the decoder's request: the raw text, or the text fields of a multipart form.
std::expected<void, std::string> readBody(const httplib::Request& req, const httplib::ContentReader& reader,
                                          RemotePathRequest& into) {
  if (!hasBody(req)) return {};
  bool ok = true;
  if (req.is_multipart_form_data() && !isJsonContent(into.contentType)) {
    std::vector<httplib::MultipartFormData> parts;
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back(part);
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (parts.empty()) return false;
          parts.back().content.append(data, length);
          return true;
        });
    // Uploaded files are not form values.
    for (auto& part : parts)
      if (part.filename.empty()) into.parts.emplace_back(part.name, std::move(part.content));
    if (!ok) return std::unexpected(std::string("multipart: malformed or oversized form body"));
  } else {
    ok = reader([&](const char* data, std::size_t length) {
      into.body.append(data, length);
      return true;
    });
    if (!ok) return std::unexpected(std::string("http: request body unreadable or too large"));
  }
  return {};
}

void getUrlsInfo(const httplib::Request&, httplib::Response& res) {
  log::EntryThrottle throttled(log::OutsideCausedEntries());  // any page can send this request at will
  auto remote = getRemotDomains();
  answerJson(res, 200, ServiceDicsJson(offeredAddresses(remote, file_do::Live().ServerAddress.Get())));
}

void getCheckPassUrl(const httplib::Request&, httplib::Response& res) {
  answerJson(res, 200, oneMember("Path", file_do::Settings().APIContext + std::string(kRemoteDomainsPath)));
}

std::vector<std::string> headerValues(const httplib::Request& req, const char* name) {
  std::vector<std::string> out;
  auto [from, to] = req.headers.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

void addRemoteUrl(const SameOrigin& own, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  log::EntryThrottle throttled(log::OutsideCausedEntries());  // any page can send this request at will
  if (!own.allows(headerValues(req, "Host"), headerValues(req, "Origin"))) {
    // A page of another site must not move the agent: refused before anything is read or changed.
    log::Warn("addRemoteUrl refused for the page of another site: Origin " + printable(req.get_header_value("Origin")) +
              ", Host " + printable(req.get_header_value("Host")));
    RemotePathRequest discard;
    (void)readBody(req, reader, discard);  // keeps the connection usable for the next request
    answerJson(res, 403, oneMember("error", "request from another site refused"));
    return;
  }
  RemotePathRequest request;
  request.contentType = req.get_header_value("Content-Type");
  request.query = req.params;
  if (auto read = readBody(req, reader, request); !read) {
    answerJson(res, 400, oneMember("error", read.error()));
    return;
  }
  auto path = bindRemotePath(request);
  if (!path) {
    answerJson(res, 400, oneMember("error", path.error()));
    return;
  }
  if (auto allowed = MayMoveServerTo(path->URL, MoveAsker::Page); !allowed) {
    const MoveRefusal& refusal = allowed.error();
    if (refusal.kind == MoveRefusal::Kind::NotAdmitted)
      log::Warn("addRemoteUrl refused: " + base::EscapeForLog(refusal.text));
    answerJson(res, refusal.kind == MoveRefusal::Kind::Malformed ? 400 : 403, oneMember("error", refusal.text));
    return;
  }
  // Memory first: every task uses the new address at once, even if the file cannot follow.
  file_do::Live().ServerAddress.Set(path->URL);
  file_do::Status().ServerAddress(path->URL);
  auto upgraded = file_do::UpgradeInitJson({{"ServerAddress", path->URL}});
  if (!upgraded) {
    answerJson(res, 200, oneMember("err", upgraded.error()));
    return;
  }
  answerJson(res, 200, oneMember("status", "200"));
}

void getHelpUrl(const httplib::Request&, httplib::Response& res) {
  log::EntryThrottle throttled(log::OutsideCausedEntries());  // any page can send this request at will
  const auto& store = file_do::Settings();
  std::string osName = file_do::ReadFileAndFilter("/etc/os-release", "PRETTY_NAME", "=", "\"");
  std::string cpuName = file_do::ReadFileAndFilter("/proc/cpuinfo", "MODELNAME", ":", "");
  // Inserted as they are: the platform's help page reads them without percent-decoding.
  std::string helpUrl =
      fmt::format("{}{}{}?hostname={}&cpuname={}&osname={}", file_do::Live().ServerAddress.Get(), store.WebContext,
                  store.UrlHelp, softwareControl::GetUniqIdentify(), cpuName, osName);
  answerJson(res, 200, oneMember("HelpUrl", helpUrl));
}

}  // namespace

void corsMiddleware(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, accept");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Expose-Headers", "Content-Length");
}

struct WebServer::Context {
  std::string staticDir;
  SameOrigin own;  // set by Bind, before any request is served
};

WebServer::WebServer(std::string staticDir, ConnectionLimits limits)
    : context_(std::make_shared<Context>(Context{std::move(staticDir), {}})),
      server_(std::make_shared<ConcurrentServer>(limits)) {
  httplib::Server& server = *server_;
  server.set_socket_options(socketOptions);
  server.set_payload_max_length(kMaxBody);
  server.set_logger(requestLog);
  server.set_exception_handler(recover);
  // In front of every route and of the not-found answer.
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    corsMiddleware(res);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  // The routes share the context with the connections that may outlive this object.
  auto context = context_;
  server.Get("/index", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/index/", 301); });
  server.Get("/index/(.*)", [context](const httplib::Request& req, httplib::Response& res) {
    log::EntryThrottle throttled(log::OutsideCausedEntries());  // any page can send this request at will
    serveStatic(context->staticDir, req.matches[1].str(), res);
  });

  server.Get("/service/getUrlsInfo", getUrlsInfo);
  server.Get("/service/getCheckPassUrl", getCheckPassUrl);
  server.Post("/service/addRemoteUrl",
              [context](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                addRemoteUrl(context->own, req, res, reader);
              });
  server.Get("/service/getHelpUrl", getHelpUrl);
}

WebServer::~WebServer() { server_->Shutdown(); }

std::expected<int, std::string> WebServer::Bind(const std::string& host, const std::string& port) {
  auto number = parsePort(port);
  if (!number) return std::unexpected("listen tcp " + hostPort(host, port) + ": invalid port");
  errno = 0;
  int bound = *number == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, *number) ? *number : -1);
  if (bound < 0) {
    int err = errno;
    return std::unexpected(
        "listen tcp " + hostPort(host, port) + ": " +
        (err != 0 ? "bind: " + utils::ErrnoText(err) : std::string("cannot resolve or bind the address")));
  }
  context_->own = SameOrigin(host, bound);
  return bound;
}

bool WebServer::Serve() { return server_->Serve(); }

void WebServer::Stop() { server_->Shutdown(); }

std::size_t WebServer::OpenConnectionsForTest() const { return server_->openConnections(); }

void Start(std::stop_token stop, ConnectionLimits limits) {
  const auto& con = file_do::Settings().Con;
  WebServer server("./static", limits);
  auto bound = server.Bind(con.Httpaddr.empty() ? "127.0.0.1" : con.Httpaddr, con.Port);
  if (!bound) {
    log::Error(bound.error());
    return;
  }
  std::stop_callback stopServing(stop, [&server] { server.Stop(); });
  server.Serve();
}

}  // namespace morva::selfServiceManage
