// Signed packages end to end: a terminal with conf/distribution-keys.pem, the reference server
// signing what it offers with the matching private key (made by openssl for the suite), and the
// records that the agent binary refuses before their scripts run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "support/agent_world.hpp"
#include "support/distribution_pass.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kList = "GET " + std::string(kDistributionListPath);
const std::string kReport = "PUT /api/patch/software/declareInfo";

// Public, so that the cases of a table can reach the world and the keys.
class SignedPackages : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    openssl({"genpkey", "-algorithm", "ed25519", "-out", "release.key"});
    openssl({"pkey", "-in", "release.key", "-pubout", "-out", "release.pub"});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static void openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    auto run = RunProcess(arguments, keys_->path(), 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }

  void SetUp() override {
    world_.reset();
    world_.emplace(AgentWorldOptions{.signKey = *keys_ / "release.key"});
    SettleForDistribution(*world_);
    program_ = world_->program();
    installKeys(ReadFile(*keys_ / "release.pub"));
  }

  void installKeys(const std::string& text) const { WriteFile(program_ / "conf/distribution-keys.pem", text); }

  Json offer(const std::string& name, const std::string& version, const std::string& script) const {
    return OfferPackage(*world_, name, version, script);
  }

  void serve(const Json& records) const { world_->serve({{"distributionList", records}}); }

  // The members that scripts/sign makes for the record's files as they are served now.
  Json signedMembers(const Json& record) const {
    const auto files = world_->scenarioDir() / "files";
    auto run =
        RunProcess({std::string(MORVA_SOURCE_DIR) + "/scripts/sign", "--key", (*keys_ / "release.key").string(),
                    "--name", record["name"], "--version", record["version"], "--download-path", record["downloadPath"],
                    "--package", (files / "dl/pkg_b7.tar.gz").string(), "--install-shell-path",
                    record["installShellPath"], "--script", (files / "dl/install-pkg_b7.sh").string()},
                   world_->root(), 60s);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return Json::parse(run.out);
  }

  Json programs() const { return Json::parse(ReadFile(program_ / "conf/programs.json")); }

  std::string status() const { return world_->run({"status"}).out; }

  // The messages of the agent's Error entries that refuse a package, the first `count` of them (the
  // passes after the first may have begun before the agent was stopped).
  std::vector<std::string> refusals(std::size_t count) const {
    std::vector<std::string> out;
    for (const auto& line : Lines(world_->log())) {
      if (line.find("\tERROR\t") == std::string::npos) continue;
      std::string message = line.substr(line.rfind('\t') + 1);
      if (message.starts_with("package ") && message.find(" refused: ") != std::string::npos) out.push_back(message);
    }
    if (out.size() > count) out.resize(count);
    return out;
  }

  static inline std::unique_ptr<TempDir> keys_;
  std::optional<AgentWorld> world_;
  std::filesystem::path program_;
};

TEST_F(SignedPackages, ARecordThatTheServerSignedIsInstalled) {
  Json record = offer("pkg", "1.0", "echo installed > installed-pkg");
  serve({{"pkg", record}});
  EXPECT_EQ(
      PassSummary(RunOnePass(*world_)),
      (std::vector<std::string>{kList, "GET /dl/pkg_b7.tar.gz", "GET /dl/install-pkg_b7.sh", kReport + " result=1"}));
  EXPECT_EQ(ReadFile(program_ / "installed-pkg"), "installed\n");
  // The list file keeps the record as the server sent it, signatures included.
  Json stored = programs()["pkg"];
  for (const char* member : {"filesha256", "filesig", "scriptsha256", "scriptsig"})
    EXPECT_TRUE(stored.contains(member)) << member;
  EXPECT_NE(
      world_->log().find("\tpackage signatures are required: 1 key(s) from conf/distribution-keys.pem (Ed25519)\n"),
      std::string::npos)
      << world_->log();
  EXPECT_TRUE(refusals(1).empty());
  EXPECT_NE(status().find("\nsigning keys  Ed25519\n"), std::string::npos) << status();
}

TEST_F(SignedPackages, ARecordWhoseSignaturesDoNotPassIsRefusedBeforeItsScriptRuns) {
  struct Case {
    std::string label;
    std::string name, version;
    std::function<void(SignedPackages&, Json&)> spoil;
    std::vector<std::string> requests;  // after the list request
    std::string refusal;                // the Error entry
  };
  const std::string package = "GET /dl/pkg_b7.tar.gz", script = "GET /dl/install-pkg_b7.sh";
  const std::vector<Case> cases = {
      {"a package changed after it was signed",
       "pkg",
       "1.0",
       [](SignedPackages& t, Json& r) {
         // Whoever changes the file can change its digests too, not its signature.
         r.update(t.signedMembers(r));
         const auto file = t.world_->serveFile("/dl/pkg_b7.tar.gz", "a package of someone else's");
         r["filehash"] = Md5OfFile(file);
         r.erase("filesha256");
       },
       {package, kReport + " result=2"},
       "package pkg 1.0 refused: \"filesig\": no key verifies it"},
      {"no scriptsig",
       "pkg",
       "1.0",
       [](SignedPackages&, Json& r) { r["scriptsig"] = nullptr; },
       {package, script, kReport + " result=none"},
       "package pkg 1.0 refused: \"scriptsig\": missing"},
      {"a scriptsig that is no base64",
       "pkg",
       "1.0",
       [](SignedPackages&, Json& r) { r["scriptsig"] = "c2lnbmF0dXJl\n"; },
       {package, script, kReport + " result=none"},
       "package pkg 1.0 refused: \"scriptsig\": bad base64"},
      {"a line end in the version",
       "pkg",
       "1.0\nmorva-package-v1",
       [](SignedPackages&, Json&) {},
       {kReport + " result=2"},
       "package pkg 1.0\\x0amorva-package-v1 refused: \"version\" holds a line end"},
      {"the agent's own upgrade without signatures",
       "morva",
       "3.2.0",
       [](SignedPackages&, Json& r) { r["filesig"] = r["scriptsig"] = nullptr; },
       {"GET /dl/morva_b7.tar.gz", kReport + " result=2"},
       "package morva 3.2.0 refused: \"filesig\": missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Json record = offer(c.name, c.version, "touch script-ran");
    c.spoil(*this, record);
    serve({{"x", record}});
    std::vector<std::string> expected{kList};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(PassSummary(RunOnePass(*world_)), expected);
    EXPECT_FALSE(std::filesystem::exists(program_ / "script-ran"));
    EXPECT_EQ(programs(), Json::object());
    EXPECT_EQ(refusals(1), std::vector<std::string>{c.refusal});
    EXPECT_EQ(world_->log().find("完整性校验未通过"), std::string::npos) << "a refusal is no digest mismatch";
  }
}

TEST_F(SignedPackages, APostInstallRunsOnlyWithAValidPostsig) {
  struct Case {
    std::string label;
    std::function<void(Json&)> spoil;
    std::vector<std::string> requests;
    std::vector<std::string> refusals;  // none: installed
  };
  const std::vector<Case> cases = {
      {"signed by the server",
       [](Json&) {},
       {kList, "GET /dl/pkg_b7.tar.gz", "GET /dl/install-pkg_b7.sh", kReport + " result=1"},
       {}},
      {"no postsig",
       [](Json& r) { r["postsig"] = nullptr; },
       {kList, kReport + " result=2"},
       {"package pkg 1.0 refused: \"postsig\": missing"}},
      {"a postsig of another command",
       [](Json& r) { r["postsig"] = "c2lnbmF0dXJlIG9mIGFub3RoZXIgY29tbWFuZA=="; },
       {kList, kReport + " result=2"},
       {"package pkg 1.0 refused: \"postsig\": no key verifies it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    const Json stored = {{"pkg", {{"name", "pkg"}, {"version", "0.9"}}}};
    WriteFile(program_ / "conf/programs.json", stored.dump());
    Json record = offer("pkg", "1.0", "touch script-ran");
    record["postInstall"] = "touch post-install-ran";
    c.spoil(record);
    serve({{"pkg", record}});
    EXPECT_EQ(PassSummary(RunOnePass(*world_)), c.requests);
    const bool installed = c.refusals.empty();
    EXPECT_EQ(std::filesystem::exists(program_ / "script-ran"), installed);
    EXPECT_EQ(std::filesystem::exists(program_ / "post-install-ran"), installed)
        << "a known package's postInstall runs even after a mismatch without keys: never so with them";
    EXPECT_EQ(programs()["pkg"]["version"], installed ? "1.0" : "0.9");
    EXPECT_EQ(refusals(1), c.refusals);
  }
}

TEST_F(SignedPackages, AKeysFileThatCannotBeUsedRefusesEveryInstallBeforeAnyDownload) {
  struct Case {
    std::string label;
    std::function<void(SignedPackages&)> spoil;
    std::string problem;  // in the Error entry at start
  };
  const std::vector<Case> cases = {
      {"no usable key (a private key by mistake)",
       [](SignedPackages& t) { t.installKeys(ReadFile(*keys_ / "release.key")); },
       "conf/distribution-keys.pem: no usable key (block 1 (PRIVATE KEY): not a public key)"},
      {"unreadable (a directory)",
       [](SignedPackages& t) {
         std::filesystem::remove(t.program_ / "conf/distribution-keys.pem");
         std::filesystem::create_directory(t.program_ / "conf/distribution-keys.pem");
       },
       "read conf/distribution-keys.pem: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.spoil(*this);
    serve({{"a", offer("pkg", "1.0", "touch script-ran")}, {"b", offer("tool", "2.0", "touch script-ran")}});
    EXPECT_EQ(PassSummary(RunOnePass(*world_)),
              (std::vector<std::string>{kList, kReport + " result=2", kReport + " result=2"}));
    EXPECT_FALSE(std::filesystem::exists(program_ / "script-ran"));
    const std::string log = world_->log();
    EXPECT_NE(log.find("\tevery package is refused: " + c.problem + "\n"), std::string::npos) << log;
    EXPECT_EQ(refusals(2), (std::vector<std::string>{
                               "package pkg 1.0 refused: the distribution keys cannot be used: " + c.problem,
                               "package tool 2.0 refused: the distribution keys cannot be used: " + c.problem}));
    // Nothing else stops: the start-up report went out and the poll goes on.
    EXPECT_FALSE(world_->requestsTo("/api/patch/software/terminalInfo").empty());
    const std::string out = status();
    EXPECT_NE(out.find("\nsigning keys  unusable, every package is refused: " + c.problem + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" keys unusable (1.0)\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace morva::test
