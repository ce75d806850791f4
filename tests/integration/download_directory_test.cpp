// The download directory end to end: the agent binary readies DownloadPath, downloads into it only
// while no other user can change it, and never writes through a name that such a user left there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "support/agent_world.hpp"
#include "support/as_nobody.hpp"
#include "support/distribution_pass.hpp"

namespace morva::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The log of the first poll pass: from its address entry to the next one.
std::string firstPass(const std::string& log) {
  const std::string marker = "软件分发服务地址: ";
  const auto start = log.find(marker);
  if (start == std::string::npos) return {};
  return log.substr(start, log.find(marker, start + marker.size()) - start);
}

class DownloadDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    SettleForDistribution(world_);
    // nobody passes through the world's root to the directory it may write, and no further.
    ASSERT_EQ(::chmod(world_.root().c_str(), 0711), 0);
    world_.setInit("DownloadPath", downloads_.string());
  }

  Json offer(const std::string& name, const std::string& version, const std::string& script) const {
    return OfferPackage(world_, name, version, script);
  }

  Json programs() const { return Json::parse(ReadFile(world_.program() / "conf/programs.json")); }

  AgentWorld world_;
  const fs::path downloads_ = world_.root() / "downloads";
};

TEST_F(DownloadDirectory, OneThatEveryUserMayWriteIsMadeRootsAndTheAgentGoesOnInstallingItsOwnUpgradeToo) {
  fs::create_directories(downloads_);
  ASSERT_EQ(::chmod(downloads_.c_str(), 0777), 0);
  const Json package = offer("pkg", "1.0", "touch installed-pkg");
  const Json agent = offer("morva", "3.2.0", "touch upgraded");
  world_.serve({{"distributionList", {{"a", agent}, {"b", package}}}});

  EXPECT_EQ(PassSummary(RunOnePass(world_)),
            (std::vector<std::string>{"GET " + std::string(kDistributionListPath), "GET /dl/morva_b7.tar.gz",
                                      "GET /dl/install-morva_b7.sh", "PUT /api/patch/software/declareInfo result=3",
                                      "PUT /api/patch/software/declareInfo result=1", "GET /dl/pkg_b7.tar.gz",
                                      "GET /dl/install-pkg_b7.sh", "PUT /api/patch/software/declareInfo result=1"}));
  EXPECT_EQ(modeOf(downloads_), 0755u);
  EXPECT_EQ(Occurrences(world_.log(), "\tdownload directory " + downloads_.string() +
                                          " could be written by group or others: mode 0777 changed to 0755\n"),
            1u);
  EXPECT_EQ(programs(), (Json{{"morva", agent}, {"pkg", package}}));
  EXPECT_TRUE(fs::exists(world_.program() / "upgraded"));
  EXPECT_TRUE(fs::exists(world_.program() / "installed-pkg"));
}

TEST_F(DownloadDirectory, LinksThatAnotherUserLeftThereAreReplacedNeverWrittenThrough) {
  fs::create_directories(downloads_);
  ASSERT_EQ(::chmod(downloads_.c_str(), 0777), 0);
  // Root's files that the links name: each keeps its content and its mode.
  const fs::path secrets = world_.root() / "secrets";
  const char* const names[] = {"pkg.tar.gz", "pkg.tar.gz.part", "pkg.tar.gz.part.json", "install-pkg.sh"};
  std::string plant;
  for (const char* name : names) {
    WriteFile(secrets / name, std::string("root's own ") + name);
    ASSERT_EQ(::chmod((secrets / name).c_str(), 0600), 0);
    plant += "ln -s '" + (secrets / name).string() + "' '" + (downloads_ / name).string() + "' && ";
  }
  const ProcessResult planted = RunShellAsNobody(plant + "true");
  ASSERT_EQ(planted.exitStatus, 0) << planted.err;
  // The script's address gives the server's 404 page, which is stored under the script's name.
  Json record = offer("pkg", "1.0", "touch installed-pkg");
  record["installShellPath"] = "/dl/nothing/install-pkg_b7.sh";
  world_.serve({{"distributionList", {{"pkg", record}}}});

  EXPECT_EQ(PassSummary(RunOnePass(world_)),
            (std::vector<std::string>{"GET " + std::string(kDistributionListPath), "GET /dl/pkg_b7.tar.gz",
                                      "GET /dl/nothing/install-pkg_b7.sh",
                                      "PUT /api/patch/software/declareInfo result=none"}));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(secrets / name), std::string("root's own ") + name);
    EXPECT_EQ(modeOf(secrets / name), 0600u);
  }
  // The next pass may be downloading again when the agent is stopped: whatever is there is root's own.
  for (const char* name : {"pkg.tar.gz", "install-pkg.sh"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads_ / name))) << name;
  for (const auto& entry : fs::directory_iterator(downloads_)) EXPECT_FALSE(entry.is_symlink()) << entry.path();
}

TEST_F(DownloadDirectory, AnotherUsersIsRefusedWithOneErrorAPassAndAMismatchForEachRecord) {
  fs::create_directories(downloads_);
  GiveToNobody(downloads_);
  world_.serve(
      {{"distributionList", {{"a", offer("one", "1.0", "touch ran")}, {"b", offer("two", "1.0", "touch ran")}}}});

  EXPECT_EQ(PassSummary(RunOnePass(world_)),
            (std::vector<std::string>{"GET " + std::string(kDistributionListPath),
                                      "PUT /api/patch/software/declareInfo result=2",
                                      "PUT /api/patch/software/declareInfo result=2"}));
  const std::string error = "\troot does not download into " + downloads_.string() + ": " + downloads_.string() +
                            " is owned by uid " + std::to_string(Nobody().uid) + "; chown root and chmod go-w it\n";
  EXPECT_EQ(Occurrences(firstPass(world_.log()), error), 1u) << world_.log();
  EXPECT_EQ(programs(), Json::object());
  EXPECT_TRUE(fs::is_empty(downloads_));
  EXPECT_FALSE(fs::exists(world_.program() / "ran"));
  const Json state = Json::parse(ReadFile(world_.program() / "run/status.json"));
  EXPECT_EQ(state["packages"]["one"]["result"], "download directory unsafe");
  EXPECT_EQ(state["packages"]["two"]["result"], "download directory unsafe");
}

}  // namespace
}  // namespace morva::test
