// Memory figures that a hostile peer could push up: the peak while a large distribution list is
// parsed and logged, and the resident memory that a burst of error entries from many threads at
// once leaves behind. Each is printed with the limit it is held to.
#include <stdlib.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace {

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return 0;
}

// A distribution list of about `bytes`, as the server sends it.
std::string distributionList(std::size_t bytes) {
  std::string text = "{";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(i);
    text += "\"app" + n + "\":{\"name\":\"app" + n + "\",\"version\":\"1.2." + n +
            "\",\"downloadPath\":\"/p/app_1.tar.gz\",\"filehash\":\"d41d8cd98f00b204e9800998ecf8427e\","
            "\"installShellPath\":\"/s/i.sh\",\"scripthash\":\"d41d8cd98f00b204e9800998ecf8427e\"}";
  }
  return text + "}";
}

void parsePeak() {
  std::string answer = distributionList(std::size_t{16} << 20);  // the largest answer the client accepts
  const double answerKiB = static_cast<double>(answer.size()) / 1024;
  const long before = statusKiB("VmRSS:");
  // What a poll pass does with the answer: parse it, let the text go, log the records.
  auto records = morva::utils::GetParams(answer);
  std::string().swap(answer);
  std::string line = "软件信息: " + morva::utils::ValueText(records, morva::log::kMaxMessageBytes);
  const double peak = static_cast<double>(statusKiB("VmHWM:") - before) / answerKiB;
  std::printf("%-48s %6.1fx the answer (%zu records; limit: a small multiple)\n",
              "peak memory parsing a 16 MiB list:", peak, records.size());
}

void stackBurst() {
  char dir[] = "/tmp/morva-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  morva::log::LogSettings toFile;
  toFile.ZapFile = std::string(dir) + "/agent";
  toFile.ShowConsole = false;
  morva::log::Configure(toFile);
  morva::log::Error("first entry: the symbol tables are loaded here");
  const long idle = statusKiB("VmRSS:");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) morva::log::Error("burst");
      });
  }
  const long after = statusKiB("VmRSS:");
  std::filesystem::remove_all(dir);
  std::printf("%-48s %6.1f MiB (idle after the first error %.1f MiB; limit: a few MiB)\n",
              "resident growth after 16 threads x 20 errors:", static_cast<double>(after - idle) / 1024,
              static_cast<double>(idle) / 1024);
}

}  // namespace

int main() {
  stackBurst();
  parsePeak();
}
