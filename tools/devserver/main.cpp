// morva_devserver: the reference management server for development and tests.
//
//   morva_devserver --scenario DIR --port N [--host 127.0.0.1] [--requests FILE] [--transfers FILE]
//                   [--workers N] [--tls-cert FILE --tls-key FILE] [--sign-key KEY [--sign-v1]]
//
// Prints "listening on http://HOST:PORT" (https with a certificate) once it listens, then one line per request served,
// and stops cleanly on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server.hpp"

namespace {

using morva::devserver::DevServer;
using morva::devserver::ServerOptions;

constexpr std::string_view kUsage =
    "usage: morva_devserver --scenario DIR --port N [--host 127.0.0.1] [--requests FILE] [--transfers FILE]\n"
    "                       [--workers N] [--tls-cert FILE --tls-key FILE] [--sign-key KEY [--sign-v1]]\n"
    "  --scenario DIR    DIR/scenario.json (read at every request) and DIR/files/ (served for GET)\n"
    "  --port N          port to listen on; 0 picks a free one (default 0)\n"
    "  --host HOST       address to listen on (default 127.0.0.1)\n"
    "  --requests FILE   append every request received to FILE as one JSON line\n"
    "  --transfers FILE  append every file answer of a GET to FILE as one JSON line when it is done\n"
    "  --workers N       threads serving connections (default: httplib's, at least 8)\n"
    "  --tls-cert FILE   serve HTTPS with this PEM certificate (the server's first, then its chain)\n"
    "  --tls-key FILE    the certificate's PEM private key (required with --tls-cert)\n"
    "  --sign-key KEY    sign the distribution list's records with this private key (PEM)\n"
    "  --sign-v1         with --sign-key: also sign each file's statement, as for agents before record signatures\n";

// A whole decimal number within [least, most], the whole text.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, Number least, Number most) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

// Each worker is a thread with its own stack; more than this is a typo rather than a fleet.
constexpr std::size_t kMostWorkers = 4096;

std::optional<ServerOptions> parseArgs(int argc, char** argv) {
  ServerOptions options;
  bool haveScenario = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    if (arg == "--sign-v1") {
      options.signV1 = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << arg << "\n";
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    if (arg == "--scenario") {
      options.scenarioDir = value;
      haveScenario = true;
    } else if (arg == "--port") {
      auto port = parseNumber(value, 0, 65535);
      if (!port) {
        std::cerr << "bad port: " << value << "\n";
        return std::nullopt;
      }
      options.port = *port;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--requests") {
      options.requestsFile = value;
    } else if (arg == "--transfers") {
      options.transfersFile = value;
    } else if (arg == "--sign-key") {
      options.signKeyFile = value;
    } else if (arg == "--workers") {
      auto workers = parseNumber<std::size_t>(value, 1, kMostWorkers);
      if (!workers) {
        std::cerr << "bad number of workers (1 to " << kMostWorkers << "): " << value << "\n";
        return std::nullopt;
      }
      options.workers = *workers;
    } else if (arg == "--tls-cert") {
      options.tlsCert = value;
    } else if (arg == "--tls-key") {
      options.tlsKey = value;
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      return std::nullopt;
    }
  }
  if (!haveScenario) {
    std::cerr << "--scenario is required\n";
    return std::nullopt;
  }
  if (options.signV1 && options.signKeyFile.empty()) {
    std::cerr << "--sign-v1 goes with --sign-key\n";
    return std::nullopt;
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::cerr << "--tls-cert and --tls-key go together\n";
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(options.scenarioDir, ec)) {
    std::cerr << "not a directory: " << options.scenarioDir.string() << "\n";
    return std::nullopt;
  }
  return options;
}

std::string urlHost(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // A reader of our output that went away must not kill the server mid-answer.
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by one thread with sigwait; blocked before any other thread exists
  // so that httplib's workers inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    DevServer server(*options);
    auto port = server.Bind();
    if (!port) {
      std::cerr << port.error() << "\n";
      return 1;
    }
    std::thread signalWatcher([&] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      server.Stop();
    });
    const std::string scheme = options->Tls() ? "https" : "http";
    DevServer::PrintLine("listening on " + scheme + "://" + urlHost(options->host) + ":" + std::to_string(*port));
    bool ok = server.Serve();
    // Serve ended without a signal (a failed accept loop): wake the watcher so it can be joined.
    pthread_kill(signalWatcher.native_handle(), SIGTERM);
    signalWatcher.join();
    if (!ok) {
      std::cerr << "the server stopped on a failure\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
