// Signed packages end to end: a terminal with conf/distribution-keys.pem, the reference server
// signing what it offers with the matching private key (made by openssl for the suite), and the
// records that the agent binary refuses before anything of them is fetched, or before their scripts
// run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "support/agent_world.hpp"
#include "support/as_nobody.hpp"
#include "support/distribution_pass.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kList = "GET " + std::string(kDistributionListPath);
const std::string kReport = "PUT /api/patch/software/declareInfo";
const std::string kPackage = "GET /dl/pkg_b7.tar.gz", kScript = "GET /dl/install-pkg_b7.sh";
// The pass of one record "pkg" that is installed, and of one that is refused before anything of it
// is fetched.
const std::vector<std::string> kInstalledPass = {kList, kPackage, kScript, kReport + " result=1"};
const std::vector<std::string> kRefusedPass = {kList, kReport + " result=2"};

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

  void SetUp() override { startWorld(false); }

  // A new world whose server signs records whole and, with `signV1`, each file as well.
  void startWorld(bool signV1) {
    world_.reset();
    world_.emplace(AgentWorldOptions{.signKey = *keys_ / "release.key", .signV1 = signV1});
    SettleForDistribution(*world_);
    program_ = world_->program();
    installKeys(ReadFile(*keys_ / "release.pub"));
  }

  void installKeys(const std::string& text) const { WriteFile(keysFile(), text); }
  std::filesystem::path keysFile() const { return program_ / "conf/distribution-keys.pem"; }

  Json offer(const std::string& name, const std::string& version, const std::string& script) const {
    return OfferPackage(*world_, name, version, script);
  }

  void serve(const Json& records) const { world_->serve({{"distributionList", records}}); }

  // The members that scripts/sign makes for the record's files as they are served now, for the
  // platform `frawork` (the world's terminals are x86-deb).
  Json signedMembers(const Json& record, const std::string& frawork = "x86-deb") const {
    const auto files = world_->scenarioDir() / "files";
    std::vector<std::string> command = {std::string(MORVA_SOURCE_DIR) + "/scripts/sign",
                                        "--key",
                                        (*keys_ / "release.key").string(),
                                        "--name",
                                        record["name"],
                                        "--version",
                                        record["version"],
                                        "--frawork",
                                        frawork,
                                        "--download-path",
                                        record["downloadPath"],
                                        "--package",
                                        (files / "dl/pkg_b7.tar.gz").string(),
                                        "--install-shell-path",
                                        record["installShellPath"],
                                        "--script",
                                        (files / "dl/install-pkg_b7.sh").string()};
    auto run = RunProcess(command, world_->root(), 60s);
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
  EXPECT_EQ(PassSummary(RunOnePass(*world_)), kInstalledPass);
  EXPECT_EQ(ReadFile(program_ / "installed-pkg"), "installed\n");
  // The list file keeps the record as the server sent it, its signature included.
  Json stored = programs()["pkg"];
  for (const char* member : {"filesha256", "filesize", "scriptsha256", "scriptsize", "recordsig"})
    EXPECT_TRUE(stored.contains(member)) << member;
  EXPECT_FALSE(stored.contains("filesig")) << "the server signs the record whole, not each file";
  EXPECT_NE(
      world_->log().find("\tpackage signatures are required: 1 key(s) from conf/distribution-keys.pem (Ed25519)\n"),
      std::string::npos)
      << world_->log();
  EXPECT_TRUE(refusals(1).empty());
  EXPECT_NE(status().find("\nsigning keys  Ed25519\n"), std::string::npos) << status();
}

TEST_F(SignedPackages, ARecordWhoseSignatureDoesNotVerifyIsRefusedBeforeAnythingIsFetched) {
  struct Case {
    std::string label;
    std::string name, version;
    std::function<void(SignedPackages&, Json&)> spoil;
    std::string refusal;  // the Error entry
  };
  const std::vector<Case> cases = {
      {"a package changed after it was signed, with all its digests", "pkg", "1.0",
       [](SignedPackages& t, Json& r) {
         // Whoever changes the file can change its digests and size too, not its signature.
         r["recordsig"] = t.signedMembers(r)["recordsig"];
         const auto file = t.world_->serveFile("/dl/pkg_b7.tar.gz", "a package of someone else's");
         r["filehash"] = Md5OfFile(file);
         r["filesha256"] = Sha256Of(ReadFile(file));
         r["filesize"] = ReadFile(file).size();
       },
       "package pkg 1.0 refused: \"recordsig\": no key verifies it"},
      {"signed for terminals of another platform", "pkg", "1.0",
       [](SignedPackages& t, Json& r) { r.update(t.signedMembers(r, "arm-deb")); },
       "package pkg 1.0 refused: \"recordsig\": no key verifies it"},
      {"past its notAfter", "pkg", "1.0", [](SignedPackages&, Json& r) { r["notAfter"] = "2001-01-01T00:00:00Z"; },
       "package pkg 1.0 refused: \"recordsig\": it expired at 2001-01-01T00:00:00Z (\"notAfter\")"},
      {"without a signature", "pkg", "1.0", [](SignedPackages&, Json& r) { r["recordsig"] = nullptr; },
       "package pkg 1.0 refused: \"filesig\": missing"},
      {"a line end in the version", "pkg", "1.0\nmorva-package-v1", [](SignedPackages&, Json&) {},
       "package pkg 1.0\\x0amorva-package-v1 refused: \"version\" holds a line end"},
      {"the agent's own upgrade without signatures", "morva", "3.2.0",
       [](SignedPackages&, Json& r) { r["recordsig"] = nullptr; }, "package morva 3.2.0 refused: \"filesig\": missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    Json record = offer(c.name, c.version, "touch script-ran");
    c.spoil(*this, record);
    serve({{"x", record}});
    EXPECT_EQ(PassSummary(RunOnePass(*world_)), kRefusedPass) << "no request for a file of it";
    EXPECT_FALSE(std::filesystem::exists(program_ / "script-ran"));
    EXPECT_EQ(programs(), Json::object());
    EXPECT_EQ(refusals(1), std::vector<std::string>{c.refusal});
    EXPECT_EQ(world_->log().find("完整性校验未通过"), std::string::npos) << "a refusal is no digest mismatch";
  }
}

TEST_F(SignedPackages, BytesThatAreNotTheOnesSignedFailTheirDigestAfterTheDownload) {
  Json record = offer("pkg", "1.0", "touch script-ran");
  record.update(signedMembers(record));
  // One byte other, its MD5 in the record: the signed SHA-256 tells.
  const auto file = world_->serveFile("/dl/pkg_b7.tar.gz", "package pkg 1.1");
  record["filehash"] = Md5OfFile(file);
  serve({{"pkg", record}});
  EXPECT_EQ(PassSummary(RunOnePass(*world_)), (std::vector<std::string>{kList, kPackage, kReport + " result=2"}));
  EXPECT_FALSE(std::filesystem::exists(program_ / "script-ran"));
  EXPECT_NE(world_->log().find("文件完整性校验未通过！" + Md5OfFile(file) + "-" + Md5OfFile(file) + " " +
                               Sha256Of(ReadFile(file)) + "-" + record["filesha256"].get<std::string>()),
            std::string::npos)
      << world_->log();
  EXPECT_TRUE(refusals(1).empty());
}

TEST_F(SignedPackages, APostInstallRunsOnlyWhenItsSignaturePasses) {
  struct Case {
    std::string label;
    bool signV1;  // the server signs each file as well, and the record is offered without "recordsig"
    std::function<void(SignedPackages&, Json&)> spoil;
    std::vector<std::string> refusals;  // none: installed
  };
  const std::vector<Case> cases = {
      {"in the record the server signed", false, [](SignedPackages&, Json&) {}, {}},
      {"added to a record signed without it",
       false,
       [](SignedPackages& t, Json& r) {
         Json unsigned_ = r;
         unsigned_.erase("postInstall");
         r["recordsig"] = t.signedMembers(unsigned_)["recordsig"];
       },
       {"package pkg 1.0 refused: \"recordsig\": no key verifies it"}},
      {"signed with each file", true, [](SignedPackages&, Json&) {}, {}},
      {"no postsig beside the files' signatures",
       true,
       [](SignedPackages&, Json& r) { r["postsig"] = nullptr; },
       {"package pkg 1.0 refused: \"postsig\": missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    startWorld(c.signV1);
    const Json stored = {{"pkg", {{"name", "pkg"}, {"version", "0.9"}}}};
    WriteFile(program_ / "conf/programs.json", stored.dump());
    Json record = offer("pkg", "1.0", "touch script-ran");
    record["postInstall"] = "touch post-install-ran";
    if (c.signV1) record["recordsig"] = nullptr;
    c.spoil(*this, record);
    serve({{"pkg", record}});
    const bool installed = c.refusals.empty();
    EXPECT_EQ(PassSummary(RunOnePass(*world_)), installed ? kInstalledPass : kRefusedPass);
    EXPECT_EQ(std::filesystem::exists(program_ / "script-ran"), installed);
    EXPECT_EQ(std::filesystem::exists(program_ / "post-install-ran"), installed)
        << "a known package's postInstall runs even after a mismatch without keys: never so with them";
    EXPECT_EQ(programs()["pkg"]["version"], installed ? "1.0" : "0.9");
    EXPECT_EQ(refusals(1), c.refusals);
  }
}

TEST_F(SignedPackages, EachFilesOwnSignatureIsTakenUnlessSignatureFormIsV2) {
  for (const bool v2Only : {false, true}) {
    SCOPED_TRACE(v2Only ? "signatureForm = v2" : "no signatureForm");
    startWorld(true);
    if (v2Only) world_->writeAppConf(std::string(AgentWorld::kLogLines) + "signatureForm = v2\n");
    Json record = offer("pkg", "1.0", "touch script-ran");
    record["recordsig"] = nullptr;  // as the server signed before record signatures
    serve({{"pkg", record}});
    EXPECT_EQ(PassSummary(RunOnePass(*world_)), v2Only ? kRefusedPass : kInstalledPass);
    EXPECT_EQ(std::filesystem::exists(program_ / "script-ran"), !v2Only);
    const std::vector<std::string> refused = {
        "package pkg 1.0 refused: \"recordsig\": missing (conf/app.conf says signatureForm = v2)"};
    EXPECT_EQ(refusals(1), v2Only ? refused : std::vector<std::string>{});
  }
}

TEST_F(SignedPackages, AKeysFileThatCannotBeUsedRefusesEveryInstallBeforeAnyDownload) {
  struct Case {
    std::string label;
    std::function<void(SignedPackages&)> spoil;
    std::string problem;  // in the Error entry at start; PROGRAM for the program directory
  };
  const std::string nobody = std::to_string(Nobody().uid);
  const std::vector<Case> cases = {
      {"no usable key (a private key by mistake)",
       [](SignedPackages& t) { t.installKeys(ReadFile(*keys_ / "release.key")); },
       "conf/distribution-keys.pem: no usable key (block 1 (PRIVATE KEY): not a public key)"},
      {"unreadable (a directory)",
       [](SignedPackages& t) {
         std::filesystem::remove(t.keysFile());
         std::filesystem::create_directory(t.keysFile());
       },
       "read conf/distribution-keys.pem: is a directory"},
      {"a FIFO, which is never waited for",
       [](SignedPackages& t) {
         std::filesystem::remove(t.keysFile());
         ASSERT_EQ(::mkfifo(t.keysFile().c_str(), 0644), 0);
       },
       "conf/distribution-keys.pem is not a regular file"},
      {"another user's", [](SignedPackages& t) { GiveToNobody(t.keysFile()); },
       "conf/distribution-keys.pem is owned by uid " + nobody + "; chown root and chmod go-w it"},
      {"a link that leads nowhere",
       [](SignedPackages& t) {
         std::filesystem::remove(t.keysFile());
         std::filesystem::create_symlink("gone.pem", t.keysFile());
       },
       "PROGRAM/conf/gone.pem does not exist, where a link leads; create it or mend the link"},
      {"missing where conf/app.conf requires signatures",
       [](SignedPackages& t) {
         std::filesystem::remove(t.keysFile());
         t.world_->writeAppConf(std::string(AgentWorld::kLogLines) + "requireSignatures = true\n");
       },
       "conf/distribution-keys.pem does not exist, and conf/app.conf says requireSignatures = true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    c.spoil(*this);
    std::string problem = c.problem;
    if (problem.starts_with("PROGRAM")) problem.replace(0, 7, program_.string());
    serve({{"a", offer("pkg", "1.0", "touch script-ran")}, {"b", offer("tool", "2.0", "touch script-ran")}});
    EXPECT_EQ(PassSummary(RunOnePass(*world_)),
              (std::vector<std::string>{kList, kReport + " result=2", kReport + " result=2"}));
    EXPECT_FALSE(std::filesystem::exists(program_ / "script-ran"));
    const std::string log = world_->log();
    EXPECT_NE(log.find("\tevery package is refused: " + problem + "\n"), std::string::npos) << log;
    EXPECT_EQ(refusals(2),
              (std::vector<std::string>{"package pkg 1.0 refused: the distribution keys cannot be used: " + problem,
                                        "package tool 2.0 refused: the distribution keys cannot be used: " + problem}));
    // Nothing else stops: the start-up report went out and the poll goes on.
    EXPECT_FALSE(world_->requestsTo("/api/patch/software/terminalInfo").empty());
    const std::string out = status();
    EXPECT_NE(out.find("\nsigning keys  unusable, every package is refused: " + problem + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" keys unusable (1.0)\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace morva::test
