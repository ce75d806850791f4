#pragma once
// The local self-service web server: the pages of "./static" under /index and four JSON endpoints
// through which the user of the terminal sees the platform addresses on offer, switches the agent
// to another one, and finds the platform's help page.
#include <httplib.h>

#include <expected>
#include <stop_token>
#include <string>

#include "selfServiceManage/origins.hpp"

namespace morva::selfServiceManage {

// Task: listens on the INI key "httpaddr" (127.0.0.1 when it is empty, so that only this terminal
// reaches the pages) and the port "httpport", and serves until the process ends. When listening
// fails: one Error entry with the failure's text, and the task ends. A stop request ends serving
// once the server listens.
void Start(std::stop_token stop);

// Sets the five CORS headers that every answer carries.
void corsMiddleware(httplib::Response& res);

// The server with its routes, request log (one line per request on standard output) and fault
// recovery (a fault in a handler answers 500 with an empty body; the server lives on). Each
// connection is served on a thread of the server's pool; handlers read and replace ServerAddress
// through the configuration store and hold no lock while they wait for the management server.
class WebServer {
 public:
  explicit WebServer(std::string staticDir = "./static");
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds host:port ("" or "0" for a free port) and returns the bound port, or the failure's text
  // ("listen tcp 127.0.0.1:8080: bind: address already in use").
  std::expected<int, std::string> Bind(const std::string& host, const std::string& port);

  // Serves on the bound socket until Stop(); false when it could not.
  bool Serve();
  void Stop();

 private:
  void getUrlsInfo(const httplib::Request& req, httplib::Response& res);
  void getCheckPassUrl(const httplib::Request& req, httplib::Response& res);
  void addRemoteUrl(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void getHelpUrl(const httplib::Request& req, httplib::Response& res);

  std::string staticDir_;
  OwnOrigins origins_;  // set by Bind, before any request is served
  httplib::Server server_;
};

}  // namespace morva::selfServiceManage
