#pragma once
// What the integration tests of software distribution share: packages offered through the
// reference server and the requests of one poll pass of the agent, as the server recorded them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_world.hpp"

namespace morva::test {

inline constexpr const char* kDistributionListPath = "/api/patch/software/getSoftWareVersion";

// One request as the reference server recorded it; a PUT's body parsed.
struct PassRequest {
  std::string method, path, query;
  nlohmann::json body;
};

// Settings for passes that follow each other quickly and requests that are the same on every machine:
// SleepTime 0.2 s, the firmware serial SN-TEST-1 as the identifier, and x86-deb as the platform.
void SettleForDistribution(const AgentWorld& world);

std::vector<PassRequest> RecordedRequests(const AgentWorld& world);

// Runs the agent until its first poll pass is over (the second poll has begun), stops it, and
// returns the requests of that first pass that belong to distribution.
std::vector<PassRequest> RunOnePass(AgentWorld& world);

// "GET /dl/pkg_b7.tar.gz", "PUT /api/patch/software/declareInfo result=2" ("result=none" without one).
std::vector<std::string> PassSummary(const std::vector<PassRequest>& pass);

// A package and its install script served under /dl, with a record that names their MD5 digests
// and one member more that travels along.
nlohmann::json OfferPackage(const AgentWorld& world, const std::string& name, const std::string& version,
                            const std::string& script, const std::optional<std::string>& content = std::nullopt);

std::string Md5OfFile(const std::filesystem::path& file);

}  // namespace morva::test
