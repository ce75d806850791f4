#include "server.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace morva::devserver {
namespace {

using namespace std::chrono_literals;

// Set by the handler once it has answered and printed its request's line, so that the logger (which
// httplib calls on the same worker after the answer went out) prints only requests that never
// reached the handler, and the error handler knows which 416 httplib gave on its own.
thread_local bool answeredByHandler = false;

std::string servedLine(const httplib::Request& req, int status) {
  return req.method + " " + req.target + " -> " + std::to_string(status);
}

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

// httplib applies the Range it parsed to every answer by itself, content providers included and
// whatever the status, and would slice a route's body too. The server works out file ranges on its
// own and sends route answers whole, so httplib's copy is dropped. The request is httplib's own
// non-const object, handed to handlers by const reference, so writing to it is well-defined.
void dropParsedRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

std::optional<Signer> signerOf(const std::filesystem::path& keyFile, bool signV1) {
  if (keyFile.empty()) return std::nullopt;
  auto signer = Signer::FromFile(keyFile, signV1);
  if (!signer) throw std::runtime_error(signer.error());
  return std::move(*signer);
}

// httplib's thread pool, counting the connections that wait for a free worker.
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(std::size_t workers, std::atomic<int>& waiting) : ThreadPool(workers), waiting_(waiting) {}

  void enqueue(std::function<void()> connection) override {
    ++waiting_;
    ThreadPool::enqueue([this, connection = std::move(connection)] {
      --waiting_;
      connection();
    });
  }

 private:
  std::atomic<int>& waiting_;
};

template <class Base>
class ListenerOn final : public Listener, public Base {
 public:
  using Base::Base;
  httplib::Server& Http() override { return *this; }
  void LengthenListenQueue() override { ::listen(this->svr_sock_, SOMAXCONN); }
};

}  // namespace

std::unique_ptr<Listener> MakeListener(const ServerOptions& options) {
  if (!options.Tls()) return std::make_unique<ListenerOn<httplib::Server>>();
  auto tls = std::make_unique<ListenerOn<httplib::SSLServer>>(options.tlsCert.c_str(), options.tlsKey.c_str());
  if (!tls->is_valid()) {
    // httplib gives no reason; OpenSSL left its own in this thread's error queue.
    char reason[256] = "unknown reason";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    throw std::runtime_error("cannot load the certificate " + options.tlsCert.string() + " with the key " +
                             options.tlsKey.string() + ": " + reason);
  }
  return tls;
}

DevServer::DevServer(ServerOptions options)
    : options_(std::move(options)),
      signer_(signerOf(options_.signKeyFile, options_.signV1)),
      requests_(options_.requestsFile, "requests"),
      transfers_(options_.transfersFile, "transfers"),
      listener_(MakeListener(options_)),
      server_(listener_->Http()) {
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
  // httplib answers a Range header it cannot parse ("bytes=x", several ranges with a bad one) with
  // a 416 of its own before any handler runs; a server ignores such a header and sends the whole
  // file, so that request is answered here like any other.
  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416 || answeredByHandler || !req.has_header("Range"))
          return httplib::Server::HandlerResponse::Unhandled;
        res.headers.clear();
        res.body.clear();
        handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (!std::exchange(answeredByHandler, false)) PrintLine(servedLine(req, res.status));
  });
  // Idle keep-alive connections hold a worker until this runs out, and Stop waits for the workers.
  server_.set_keep_alive_timeout(1);
  // httplib writes an answer's head and body apart; with Nagle's algorithm the body of an answer on
  // a kept-alive connection would wait for the client's delayed ACK (40 ms on Linux), a delay that
  // no server in front of a fleet has.
  server_.set_tcp_nodelay(true);
  const std::size_t workers = options_.workers > 0 ? options_.workers : CPPHTTPLIB_THREAD_POOL_COUNT;
  server_.new_task_queue = [this, workers] { return new CountingPool(workers, connectionsWaiting_); };
}

std::expected<int, std::string> DevServer::Bind() {
  int port = options_.port;
  if (port == 0) {
    port = server_.bind_to_any_port(options_.host);
    if (port < 0) return std::unexpected("cannot listen on " + options_.host);
  } else if (!server_.bind_to_port(options_.host, port)) {
    return std::unexpected("cannot listen on " + options_.host + ":" + std::to_string(port));
  }
  listener_->LengthenListenQueue();
  return port;
}

bool DevServer::Serve() {
  {
    std::lock_guard lock(serveMutex_);
    if (stop_.Raised()) {
      serveDone_ = true;
      return true;
    }
  }
  bool ok = server_.listen_after_bind();
  std::lock_guard lock(serveMutex_);
  serveDone_ = true;
  return ok || stop_.Raised();
}

void DevServer::Stop() {
  stop_.Raise();
  // httplib's stop() only acts on a running accept loop, so a stop that comes while Serve is still
  // starting waits for the loop to be up.
  for (;;) {
    {
      std::lock_guard lock(serveMutex_);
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
  dropParsedRanges(req);
  int status = answer(req, res);
  // Idle keep-alive connections each hold a worker until their timeout; while accepted connections
  // wait for one, clients are asked to close theirs after this answer and so give the worker back.
  if (connectionsWaiting_ > 0) res.set_header("Connection", "close");
  // Printed before the answer goes out, so the lines follow the order in which clients got answers.
  PrintLine(servedLine(req, status));
  answeredByHandler = true;
}

int DevServer::answer(const httplib::Request& req, httplib::Response& res) {
  auto scenario = LoadScenario(options_.scenarioDir);
  if (!scenario) {
    std::cerr << scenario.error() << std::endl;
    return send(res, ErrorReply(500, scenario.error()));
  }
  if (signer_ && req.path == DistributionListPath(*scenario) && scenario->contains("distributionList"))
    (*scenario)["distributionList"] = signer_->Signed((*scenario)["distributionList"], options_.scenarioDir / "files",
                                                      req.get_param_value("frawork"));
  if (auto routed = RouteReply(*scenario, req.method, req.path)) {
    if (req.path == DistributionListPath(*scenario))
      routed = WithListValidator(*scenario, std::move(*routed), req.get_header_value("If-None-Match"));
    return send(res, std::move(*routed));
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (auto file = FindServedFile(options_.scenarioDir / "files", req.path))
      return downloads_.Answer(req, res, std::move(*file), DownloadRulesOf(*scenario));
  }
  return send(res, NotFoundReply());
}

// A scenario's answer or the server's own; a delayed one waits, cut short when the server stops.
int DevServer::send(httplib::Response& res, Reply reply) {
  if (reply.delay > 0ms) stop_.SleepFor(reply.delay);
  res.status = reply.status;
  for (auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  // A 304 has no body, and so no type of one.
  if (reply.status != 304) res.set_content(std::move(reply.body), reply.contentType.c_str());
  return reply.status;
}

// One JSON line per request, written before the answer is worked out so that a test sees the request
// even while a slow answer is still pending.
void DevServer::record(const httplib::Request& req) {
  if (!requests_.IsOpen()) return;
  auto [path, query] = SplitTarget(req.target);
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib files the peer's addresses among the header fields; the client never sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    auto& slot = headers[name];
    slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
  }
  requests_.Append(nlohmann::json{{"time", EpochSecondsNow()},
                                  {"remote", req.remote_addr},
                                  {"method", req.method},
                                  {"path", path},
                                  {"query", query},
                                  {"headers", headers},
                                  {"body", req.body}});
}

}  // namespace morva::devserver
