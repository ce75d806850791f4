#include "support/distribution_pass.hpp"

#include <gtest/gtest.h>

#include "utils/cryptoUtil.hpp"

namespace morva::test {

void SettleForDistribution(const AgentWorld& world) {
  world.setInit("SleepTime", 2e8);
  world.setInit("UniqueCodeType", "SN");
  // The identifier is the firmware serial, so it is the same on every machine.
  world.addStub("dmidecode", "printf 'System Information\\n\\tSerial Number: SN-TEST-1\\n'");
  // The platform value in the requests, whatever processor the tests run on.
  world.addStub("uname", "echo x86_64");
}

std::vector<PassRequest> RecordedRequests(const AgentWorld& world) {
  std::vector<PassRequest> out;
  for (const auto& r : world.requests()) {
    nlohmann::json body = r["method"] == "PUT" ? nlohmann::json::parse(r["body"].get<std::string>()) : nlohmann::json();
    out.push_back({r["method"], r["path"], r["query"], body});
  }
  return out;
}

std::vector<PassRequest> RunOnePass(AgentWorld& world) {
  world.startAgent();
  bool done = world.waitForRequest(kDistributionListPath, 2);
  world.stopAgent();
  EXPECT_TRUE(done) << "no second poll; agent log:\n" << world.log();
  // The pass: from the first list request to the next, what belongs to distribution (the other
  // duties of the agent talk to the server at the same time).
  std::vector<PassRequest> pass;
  for (const auto& r : RecordedRequests(world)) {
    if (r.path == kDistributionListPath && !pass.empty()) break;
    bool distribution =
        r.path == kDistributionListPath || r.path.starts_with("/dl/") || r.path.ends_with("/declareInfo");
    if (distribution && (r.path == kDistributionListPath || !pass.empty())) pass.push_back(r);
  }
  return pass;
}

std::vector<std::string> PassSummary(const std::vector<PassRequest>& pass) {
  std::vector<std::string> out;
  for (const auto& r : pass) {
    std::string line = r.method + " " + r.path;
    if (r.method == "PUT")
      line += " result=" + (r.body.contains("result") ? r.body["result"].dump() : std::string("none"));
    out.push_back(line);
  }
  return out;
}

nlohmann::json OfferPackage(const AgentWorld& world, const std::string& name, const std::string& version,
                            const std::string& script, const std::optional<std::string>& content) {
  auto package = world.serveFile("/dl/" + name + "_b7.tar.gz", content.value_or("package " + name + " " + version));
  auto installer = world.serveFile("/dl/install-" + name + "_b7.sh", "#!/bin/sh\n" + script + "\n");
  return {{"name", name},
          {"version", version},
          {"downloadPath", "/dl/" + name + "_b7.tar.gz"},
          {"filehash", Md5OfFile(package)},
          {"installShellPath", "/dl/install-" + name + "_b7.sh"},
          {"scripthash", Md5OfFile(installer)},
          {"extra", "travels along"}};
}

std::string Md5OfFile(const std::filesystem::path& file) { return utils::GetFileMd5(file.string()).value(); }

}  // namespace morva::test
