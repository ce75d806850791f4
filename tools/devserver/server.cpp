#include "server.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "scenario.hpp"

namespace morva::devserver {
namespace {

using namespace std::chrono_literals;

// Set by the handler once it has printed its request's line, so that the logger (which httplib calls
// on the same worker after the answer went out) prints only requests that never reached the handler.
thread_local bool lineAlreadyPrinted = false;

std::string servedLine(const httplib::Request& req, int status) {
  return req.method + " " + req.target + " -> " + std::to_string(status);
}

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

// The raw path and query of a request target: the agent does not percent-encode, and tests compare
// the exact address it sent.
std::pair<std::string, std::string> splitTarget(const std::string& target) {
  auto mark = target.find('?');
  if (mark == std::string::npos) return {target, ""};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

bool hasDotDotSegment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// GET /<path> serves DIR/files/<path>. ".." segments and symbolic links that lead out of DIR/files
// are refused with the same 404 as a missing file, so nothing outside the directory can be read.
Reply fileReply(const std::filesystem::path& filesDir, std::string_view path) {
  if (hasDotDotSegment(path)) return NotFoundReply();
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return NotFoundReply();

  std::error_code ec;
  const auto base = std::filesystem::canonical(filesDir, ec);
  if (ec) return NotFoundReply();
  const auto file = std::filesystem::canonical(filesDir / path, ec);
  if (ec) return NotFoundReply();
  auto [baseEnd, fileIt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (baseEnd != base.end() || !std::filesystem::is_regular_file(file, ec)) return NotFoundReply();

  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return ErrorReply(500, "cannot read " + file.string());
  Reply reply;
  reply.body = std::move(content).str();
  reply.contentType = "application/octet-stream";
  return reply;
}

}  // namespace

DevServer::DevServer(ServerOptions options) : options_(std::move(options)) {
  if (!options_.requestsFile.empty()) {
    requests_.open(options_.requestsFile, std::ios::binary | std::ios::app);
    if (!requests_) throw std::runtime_error("cannot open the requests file " + options_.requestsFile.string());
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Put(".*", handler);
  server_.Post(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string text = "internal error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
  });
  server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (!std::exchange(lineAlreadyPrinted, false)) PrintLine(servedLine(req, res.status));
  });
  // Idle keep-alive connections hold a worker until this runs out, and Stop waits for the workers.
  server_.set_keep_alive_timeout(1);
}

std::expected<int, std::string> DevServer::Bind() {
  int port = options_.port;
  if (port == 0) {
    port = server_.bind_to_any_port(options_.host);
    if (port < 0) return std::unexpected("cannot listen on " + options_.host);
  } else if (!server_.bind_to_port(options_.host, port)) {
    return std::unexpected("cannot listen on " + options_.host + ":" + std::to_string(port));
  }
  return port;
}

bool DevServer::Serve() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopping_) {
      serveDone_ = true;
      return true;
    }
  }
  bool ok = server_.listen_after_bind();
  std::lock_guard lock(stopMutex_);
  serveDone_ = true;
  return ok || stopping_;
}

void DevServer::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // httplib's stop() only acts on a running accept loop, so a stop that comes while Serve is still
  // starting waits for the loop to be up.
  for (;;) {
    {
      std::lock_guard lock(stopMutex_);
      if (serveDone_) return;
    }
    if (server_.is_running()) {
      server_.stop();
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void DevServer::PrintLine(const std::string& line) {
  std::lock_guard lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void DevServer::handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  Reply reply;
  if (auto scenario = LoadScenario(options_.scenarioDir); !scenario) {
    std::cerr << scenario.error() << std::endl;
    reply = ErrorReply(500, scenario.error());
  } else if (auto routed = RouteReply(*scenario, req.method, req.path)) {
    reply = std::move(*routed);
  } else if (req.method == "GET" || req.method == "HEAD") {
    reply = fileReply(options_.scenarioDir / "files", req.path);
  } else {
    reply = NotFoundReply();
  }
  pause(reply.delay);
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  res.set_content(std::move(reply.body), reply.contentType.c_str());
  // Printed before the answer goes out, so the lines follow the order in which clients got answers.
  PrintLine(servedLine(req, reply.status));
  lineAlreadyPrinted = true;
}

// A slow answer; the wait ends early when the server stops, so a stop never hangs on it.
void DevServer::pause(std::chrono::milliseconds delay) {
  if (delay <= 0ms) return;
  std::unique_lock lock(stopMutex_);
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

// One JSON line per request, written before the answer is worked out so that a test sees the request
// even while a slow answer is still pending.
void DevServer::record(const httplib::Request& req) {
  if (!requests_.is_open()) return;
  auto [path, query] = splitTarget(req.target);
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib files the peer's addresses among the header fields; the client never sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    auto& slot = headers[name];
    slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
  }
  nlohmann::json line{
      {"method", req.method}, {"path", path}, {"query", query}, {"headers", headers}, {"body", req.body}};
  // Bodies are not always UTF-8 (uploads); replace what JSON cannot hold rather than drop the line.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(requestsMutex_);
  requests_ << text << '\n';
  requests_.flush();
}

}  // namespace morva::devserver
