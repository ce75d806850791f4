// Software distribution end to end: the agent binary polls the reference management server,
// downloads, verifies, installs, reports and records packages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>

#include "support/agent_world.hpp"
#include "support/as_nobody.hpp"
#include "support/distribution_pass.hpp"
#include "support/file_do_fixture.hpp"
#include "support/full_tmpfs.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Request = PassRequest;

const char* const kListPath = kDistributionListPath;

class Distribution : public ::testing::Test {
 protected:
  // gtest calls this before each test, and OutcomesOfANewPackage calls it again for each of its
  // cases. All that belongs to one world, program_ included, must therefore be set here anew and
  // not just once.
  void SetUp() override {
    world_.reset();
    world_.emplace();
    program_ = world_->program();
    SettleForDistribution(*world_);
    // The underscore in the directory name is deliberate: the agent drops the part of a file name
    // from the underscore on, and a test below checks that it leaves the directory alone.
    world_->setInit("DownloadPath", (dir() / "my_downloads").string());
  }

  // A package and its install script served under /dl, with a record that names their digests.
  Json offer(const std::string& name, const std::string& version, const std::string& script,
             const std::optional<std::string>& content = std::nullopt) {
    return OfferPackage(*world_, name, version, script, content);
  }

  static std::string md5Of(const std::filesystem::path& file) { return Md5OfFile(file); }

  // Sets a scenario with nothing but a list in it. Tests that also need download faults or another
  // status call world_->serve themselves.
  void serve(const Json& records) { world_->serve({{"distributionList", records}}); }

  std::vector<Request> requests() const { return RecordedRequests(*world_); }

  // Runs the agent until its first poll pass is over (the second poll has begun), and returns the
  // requests of that first pass.
  std::vector<Request> runOnePass() { return RunOnePass(*world_); }

  // Throws when the file is missing or is not JSON, so tests about such files read its text
  // directly or only check that nothing ran.
  Json programs() const { return Json::parse(ReadFile(program_ / "conf/programs.json")); }

  static std::vector<std::string> summary(const std::vector<Request>& pass) { return PassSummary(pass); }

  const std::filesystem::path& dir() const { return world_->root(); }

  // Optional so that SetUp can throw a world away and build the next one within the same test.
  std::optional<AgentWorld> world_;
  std::filesystem::path program_;
};

TEST_F(Distribution, NewPackageIsDownloadedVerifiedInstalledReportedAndRecorded) {
  Json record = offer("pkg", "1.2.9", "echo installed > installed-pkg");
  serve({{"pkg", record}});
  auto pass = runOnePass();
  ASSERT_EQ(pass.size(), 4u);
  EXPECT_EQ(pass[0].query, "frawork=x86-deb&version=3.1.0&uniqueId=&mac=SN-TEST-1&ClientType=desktop");
  // The order is part of what is checked: the package is fetched before its script, and the report
  // comes last, once the script has ended and its result is known.
  EXPECT_EQ(summary(pass),
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/pkg_b7.tar.gz",
                                      "GET /dl/install-pkg_b7.sh", "PUT /api/patch/software/declareInfo result=1"}));
  // "tVersion" is the version of the running agent and "remark" its platform, the same values as
  // in the query above; "sVersion" is the version of the package.
  EXPECT_EQ(pass[3].body, (Json{{"uniqueCode", "SN-TEST-1"},
                                {"sName", "pkg"},
                                {"sVersion", "1.2.9"},
                                {"tVersion", "3.1.0"},
                                {"remark", "x86-deb"},
                                {"result", 1}}));
  // The script wrote to a relative path, so finding the file here also shows that it was run in
  // the program directory.
  EXPECT_EQ(ReadFile(program_ / "installed-pkg"), "installed\n");
  // The build suffix is dropped from the file's own name; the directory with "_" is kept.
  EXPECT_TRUE(std::filesystem::exists(dir() / "my_downloads/pkg.tar.gz"));
  // The record is stored under the package's name with the members it had in the list.
  EXPECT_EQ(programs(), (Json{{"pkg", record}}));
}

TEST_F(Distribution, OutcomesOfANewPackage) {
  struct Case {
    // spoil changes the record after the package and script are in place. The files served are
    // thus always good, and only what the list says about them is wrong.
    std::string label;
    std::function<void(Json&)> spoil;
    std::string script;
    std::vector<std::string> requests;
    bool recorded;
  };
  const std::string list = "GET " + std::string(kListPath);
  // A failed script is reported as 0 and a package with the wrong digest as 2, before the script
  // is even fetched. A wrong script digest gives a report without a result. Digests are compared
  // letter by letter, so the right digest in capitals is refused like a wrong one.
  const Case cases[] = {
      {"script fails",
       [](Json&) {},
       "exit 3",
       {list, "GET /dl/pkg_b7.tar.gz", "GET /dl/install-pkg_b7.sh", "PUT /api/patch/software/declareInfo result=0"},
       false},
      {"package digest differs",
       [](Json& r) { r["filehash"] = "00000000000000000000000000000000"; },
       "true",
       {list, "GET /dl/pkg_b7.tar.gz", "PUT /api/patch/software/declareInfo result=2"},
       false},
      {"upper-case digest",
       [](Json& r) {
         std::string upper = r["filehash"];
         // toupper is defined only for values of an unsigned char, hence the cast before the call.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["filehash"] = upper;
       },
       "true",
       {list, "GET /dl/pkg_b7.tar.gz", "PUT /api/patch/software/declareInfo result=2"},
       false},
      {"script digest differs",
       [](Json& r) { r["scripthash"] = "x"; },
       "true",
       {list, "GET /dl/pkg_b7.tar.gz", "GET /dl/install-pkg_b7.sh", "PUT /api/patch/software/declareInfo result=none"},
       false},
      {"download path without a slash", [](Json& r) { r["downloadPath"] = "pkg.tar.gz"; }, "true", {list}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives each case a fresh world. Otherwise the requests and files of one case would be counted
    // in the next.
    SetUp();
    Json record = offer("pkg", "1.0", c.script);
    c.spoil(record);
    serve({{"pkg", record}});
    EXPECT_EQ(summary(runOnePass()), c.requests);
    EXPECT_EQ(programs(), (c.recorded ? Json{{"pkg", record}} : Json::object()));
  }
}

TEST_F(Distribution, AnUnchangedListIsAnswered304AndItsRecordsAreHandledAsIfItHadComeAgain) {
  // A new package whose script fails is not recorded, so every pass tries it again.
  serve({{"pkg", offer("pkg", "1.0", "exit 3")}});
  world_->startAgent();
  // The third poll begins only after two passes are over: one with the list itself and one with
  // the 304. The reports counted below come from these.
  EXPECT_TRUE(world_->waitForRequest(kListPath, 3)) << world_->log();
  world_->stopAgent();
  std::vector<Json> polls;
  int failedReports = 0;
  for (const auto& r : world_->requests()) {
    if (r["path"] == kListPath) polls.push_back(r);
    if (r["path"] == "/api/patch/software/declareInfo" && Json::parse(r["body"].get<std::string>())["result"] == 0)
      ++failedReports;
  }
  ASSERT_GE(polls.size(), 3u);
  // The first poll has no tag to offer yet. From the second on the agent sends back the one it was
  // given.
  EXPECT_FALSE(polls[0]["headers"].contains("If-None-Match"));
  EXPECT_TRUE(polls[1]["headers"].contains("If-None-Match")) << polls[1].dump();
  // One report would come from the first pass alone; the second can only come from a pass whose
  // poll brought no list.
  EXPECT_GE(failedReports, 2) << "the remembered list's record is tried again";
  EXPECT_NE(world_->log().find("distribution list not modified (304 to If-None-Match: "), std::string::npos);
  const Json state = Json::parse(ReadFile(program_ / "run/status.json"));
  EXPECT_EQ(state["poll"]["outcome"], "not-modified") << state.dump();
}

// The records are handled in the order of their keys, so "bad" under "a" is through before "good"
// under "b" has the list file written. Only then can a leftover of the first show up in the file.
TEST_F(Distribution, WhatAFailedRecordPutInTheListIsNotWrittenByTheNextOne) {
  Json bad = offer("bad", "1.0", "touch ran-bad");
  bad["filehash"] = "00000000000000000000000000000000";
  Json good = offer("good", "1.0", "true");
  serve({{"a", bad}, {"b", good}});
  EXPECT_EQ(summary(runOnePass()),
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/bad_b7.tar.gz",
                                      "PUT /api/patch/software/declareInfo result=2", "GET /dl/good_b7.tar.gz",
                                      "GET /dl/install-good_b7.sh", "PUT /api/patch/software/declareInfo result=1"}));
  // Neither the record of "bad" nor a trace of it may stand beside the one that was installed.
  EXPECT_EQ(programs(), (Json{{"good", good}}));
}

TEST_F(Distribution, KnownPackages) {
  // Same version: nothing fetched or reported.
  Json same = offer("same", "1.2.9", "touch ran-same");
  // Newer by number (1.2.10 > 1.2.9): installed, recorded, and its post-install command run.
  Json newer = offer("newer", "1.2.10", "exit 4");
  newer["postInstall"] = "touch post-install-ran";
  // A version with another number of parts does not compare: nothing installed.
  Json other = offer("other", "1.3", "touch ran-other");
  // Records are matched by their "name": the list below offers them under the keys a, b and c, and
  // they are still found here.
  Json stored = {{"same", {{"name", "same"}, {"version", "1.2.9"}}},
                 {"newer", {{"name", "newer"}, {"version", "1.2.9"}}},
                 {"other", {{"name", "other"}, {"version", "1.2.9"}}}};
  WriteFile(program_ / "conf/programs.json", stored.dump());
  serve({{"a", same}, {"b", newer}, {"c", other}});
  auto pass = summary(runOnePass());
  // Only "newer" is fetched. Versions are compared part by part as numbers; compared as text,
  // 1.2.10 would sort before 1.2.9 and be taken for the older one. The result is 0 because its
  // script ends with status 4.
  EXPECT_EQ(pass,
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/newer_b7.tar.gz",
                                      "GET /dl/install-newer_b7.sh", "PUT /api/patch/software/declareInfo result=0"}));
  Json expected = stored;
  expected["newer"] = newer;  // a failed script still records the new version
  EXPECT_EQ(programs(), expected);
  // The command ran although the script had failed, so for a package already known the script's
  // failure does not stop the steps after it.
  EXPECT_TRUE(std::filesystem::exists(program_ / "post-install-ran"));
  EXPECT_FALSE(std::filesystem::exists(program_ / "ran-same"));
  EXPECT_FALSE(std::filesystem::exists(program_ / "ran-other"));
  std::string log = world_->log();
  EXPECT_NE(log.find("same：已找到之前更新的痕迹！"), std::string::npos);
  // The log says that the offered package is older than the installed one, yet here the two
  // versions are equal: the same message covers both cases.
  EXPECT_NE(log.find("same--,--1.2.9:待更新包早于当前包！-1.2.9"), std::string::npos);
}

TEST_F(Distribution, TheAgentsOwnUpgradeIsReportedAndRecordedBeforeItsScriptRuns) {
  // The script shows what it found when it started: the list file and the requests so far.
  Json record = offer("morva", "3.2.0",
                      "cp conf/programs.json programs-seen-by-script.json\n"
                      "cp " +
                          world_->requestsFile().string() + " requests-seen-by-script.jsonl");
  serve({{"morva", record}});
  auto pass = runOnePass();
  // An upgrade of the agent is reported twice, with 3 before its script starts and with the
  // script's own result after it. The first report and the list must be out by then, which the
  // script's copies below prove.
  EXPECT_EQ(summary(pass),
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/morva_b7.tar.gz",
                                      "GET /dl/install-morva_b7.sh", "PUT /api/patch/software/declareInfo result=3",
                                      "PUT /api/patch/software/declareInfo result=1"}));
  EXPECT_EQ(Json::parse(ReadFile(program_ / "programs-seen-by-script.json")), (Json{{"morva", record}}));
  std::vector<std::string> reportsSeen;
  for (const auto& line : Lines(ReadFile(program_ / "requests-seen-by-script.jsonl")))
    if (line.find("/declareInfo") != std::string::npos) reportsSeen.push_back(line);
  ASSERT_EQ(reportsSeen.size(), 1u);
  // The body is recorded as a string inside a JSON line, so its quotes stand there with a
  // backslash before them, and the text searched for needs them too.
  EXPECT_NE(reportsSeen[0].find("\\\"result\\\":3"), std::string::npos) << reportsSeen[0];
}

TEST_F(Distribution, TheAgentsOwnUpgradeWithoutRoomForItsRollbackIsRefusedOnceBeforeAnythingChanges) {
  // The rollback store lies in run/: a file system with room for one package, not for two.
  Tmpfs run(program_ / "run", "256k");
  if (!run.mounted()) GTEST_SKIP() << "no tmpfs here";
  world_->writeAppConf(std::string(AgentWorld::kLogLines) + "downloadReserve = 0\n");
  // 160 KiB fit once into the 256 KiB of run/, but two such files would need 320 KiB.
  Json record = offer("morva", "3.2.0", "touch ran", std::string(160 * 1024, 'p'));
  serve({{"morva", record}});
  // Kept as text and not as parsed JSON, so that even a rewrite with the same content would be
  // noticed if it changed the layout.
  const std::string before = ReadFile(program_ / "conf/programs.json");
  EXPECT_EQ(summary(runOnePass()),
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/morva_b7.tar.gz",
                                      "GET /dl/install-morva_b7.sh", "PUT /api/patch/software/declareInfo result=0"}));
  EXPECT_FALSE(std::filesystem::exists(program_ / "ran"));
  EXPECT_EQ(ReadFile(program_ / "conf/programs.json"), before) << "no result 3, no list written";
  EXPECT_NE(world_->log().find("no room for the upgrade to morva 3.2.0"), std::string::npos);
  // The next pass neither downloads nor reports it again: the free space has not grown to what it needs.
  (void)runOnePass();
  int downloads = 0, reports = 0;
  // The requests file goes on across both runs of the agent, so these counts cover the two passes
  // together. A count of one means that the second start still knew of the refusal.
  for (const auto& r : requests()) {
    downloads += r.path == "/dl/morva_b7.tar.gz";
    reports += r.path.ends_with("/declareInfo");
  }
  // The refusal has to outlast the process: the second pass belongs to a newly started agent,
  // which could not know of it from memory.
  EXPECT_EQ(downloads, 1) << "the next start's pass does not download it again";
  EXPECT_EQ(reports, 1);
}

TEST_F(Distribution, AnOfferOfTheRunningVersionOfTheAgentWritesTheListUnchanged) {
  // 3.1.0 is the version the agent names in its own list request, so there is nothing to upgrade
  // to and neither package nor script is fetched.
  Json record = offer("telvaro-client", "3.1.0", "touch ran");
  serve({{"x", record}});
  WriteFile(program_ / "conf/programs.json", R"({"kept": {"version": "1"}})");
  EXPECT_EQ(summary(runOnePass()), (std::vector<std::string>{"GET " + std::string(kListPath)}));
  // The content is the same but the blanks are gone and a line end has been added, which shows
  // that the file was really written again and not merely left alone.
  EXPECT_EQ(ReadFile(program_ / "conf/programs.json"), "{\"kept\":{\"version\":\"1\"}}\n");
  EXPECT_NE(world_->log().find("自我升级:CurrentVersion--3.1.0，newVerion--3.1.0--0"), std::string::npos);
}

TEST_F(Distribution, ADamagedListFileIsLeftForRepairAndNothingIsInstalled) {
  WriteFile(program_ / "conf/programs.json", "{\"half\": ");
  // The first record alone would make the agent write the list file, as the test before this one
  // shows, and the second would add an entry. With a file that cannot be parsed neither may
  // happen, or its remains would be lost.
  serve({{"a", offer("telvaro-client", "3.1.0", "touch ran")}, {"b", offer("pkg", "1.0", "touch ran")}});
  EXPECT_EQ(summary(runOnePass()), (std::vector<std::string>{"GET " + std::string(kListPath)}));
  EXPECT_EQ(ReadFile(program_ / "conf/programs.json"), "{\"half\": ");
  EXPECT_FALSE(std::filesystem::exists(program_ / "ran"));
}

TEST_F(Distribution, ANameOrPathFromTheServerNeverRunsAnythingButTheScript) {
  // Blanks would make the address unusable; the shell needs none to be fooled.
  std::string evil = "x';touch${IFS}pwned;'$(touch${IFS}pwned2)`touch${IFS}pwned3`";
  // The hostile text is in the script's file name as well as in the package's name, so it takes
  // part in the step that runs the script. The digest is taken from the file served here, since
  // the one made by offer belongs to another script.
  auto script = world_->serveFile("/dl/p_" + evil + ".sh", "#!/bin/sh\ntouch script-ran\n");
  Json record = offer(evil, "1.0", "true");
  record["installShellPath"] = "/dl/p_" + evil + ".sh";
  record["scripthash"] = md5Of(script);
  serve({{"p", record}});
  runOnePass();
  // Without this the missing markers would prove little: it shows that the run got as far as
  // starting the script under its hostile name.
  EXPECT_TRUE(std::filesystem::exists(program_ / "script-ran"));
  // One marker for each way out of the quoting: closing the single quote, a $( ) substitution and
  // backticks.
  for (const char* marker : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(std::filesystem::exists(program_ / marker)) << marker;
}

TEST_F(Distribution, TextsFromTheServerCannotForgeLogEntries) {
  // Built exactly like a log entry: a line end, a time, and the level, place and message separated
  // by tabs. Written out unescaped it would look like an entry of the agent's own.
  const std::string fake = "\n2030-01-01 00:00:00.000\tERROR\tforged.cpp:1\tforged entry";
  const std::string name = "x" + fake;
  Json record = offer("x", "1.0", "true");
  record["name"] = name;
  record["version"] = "1.0" + fake;
  record["extra"] = "\r" + fake;
  serve({{name, record}});
  auto pass = runOnePass();
  // Only the log escapes: the server and the list file get the texts as they came.
  ASSERT_EQ(pass.size(), 4u);
  EXPECT_EQ(pass[3].body["sName"], name);
  EXPECT_EQ(programs(), (Json{{name, record}}));

  const std::string log = world_->log();
  // A raw string, so \x0a and \x09 are four characters each, as they must appear in the log in
  // place of the line end and the tabs.
  const std::string escaped = R"(x\x0a2030-01-01 00:00:00.000\x09ERROR\x09forged.cpp:1\x09forged entry)";
  EXPECT_NE(log.find("\t软件信息: map[" + escaped + ":map["), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + escaped + ":此软件为新增,下载最新版的补丁\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  // Every line that reads as an entry start is one the agent wrote: none carries the fake's time.
  std::istringstream lines(log);
  std::size_t entries = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines that do not begin like an entry are passed over, since a message may run over several
    // lines.
    if (!std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[A-Z]+\t)"))) continue;
    ++entries;
    EXPECT_FALSE(line.starts_with("2030-01-01")) << "forged entry line: " << line;
  }
  // Guards the loop itself: if the pattern no longer fitted the log's format, no line would be
  // checked and the test would pass without having seen anything.
  EXPECT_GT(entries, 10u);
  // And wherever the fake stands, it stands escaped.
  EXPECT_EQ(Occurrences(log, "forged entry"), Occurrences(log, R"(\x09forged entry)"));
  EXPECT_GE(Occurrences(log, R"(\x09forged entry)"), 4u);
}

TEST_F(Distribution, AMissingListFileStopsEveryRecordInTheSafetyNet) {
  // A missing list is not taken for an empty one. The agent still polls, but the error stops the
  // new package before it is downloaded.
  std::filesystem::remove(program_ / "conf/programs.json");
  serve({{"pkg", offer("pkg", "1.0", "touch ran")}});
  EXPECT_EQ(summary(runOnePass()), (std::vector<std::string>{"GET " + std::string(kListPath)}));
  EXPECT_NE(
      world_->log().find("服务端获取软件分发版本接口异常信息: \n open conf/programs.json: no such file or directory"),
      std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(program_ / "ran"));
}

// The local times of the log entries whose message starts with `prefix`, in order.
std::vector<std::chrono::system_clock::time_point> entryTimes(const std::string& log, const std::string& prefix) {
  // Groups 1 to 7 are the parts of the time and group 8 is the message after the level and place.
  // The pattern is static because building a regex is costly and the function may be called often.
  static const std::regex kEntry(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\t[A-Z]+\t[^\t]*\t(.*)$)");
  std::vector<std::chrono::system_clock::time_point> times;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kEntry) || !m[8].str().starts_with(prefix)) continue;
    // Read as UTC: only the differences matter.
    const std::chrono::sys_days day = std::chrono::year(std::stoi(m[1])) / std::stoi(m[2]) / std::stoi(m[3]);
    times.push_back(day + std::chrono::hours(std::stoi(m[4])) + std::chrono::minutes(std::stoi(m[5])) +
                    std::chrono::seconds(std::stoi(m[6])) + std::chrono::milliseconds(std::stoi(m[7])));
  }
  return times;
}

TEST_F(Distribution, ABusyServerIsNotAskedAgainBeforeItsRetryAfter) {
  // A recorded package offered again changes nothing; the list still counts, so the pause would be
  // SleepTime (0.2 s) but for the server's Retry-After.
  WriteFile(program_ / "conf/programs.json", R"({"pkg":{"name":"pkg","version":"1.0"}})");
  // The answer is a 503 that nevertheless carries a list, so it tests both at once: the records
  // are handled and the wait the server asks for is kept.
  world_->serve(
      {{"distributionList",
        {{"status", 503}, {"headers", {{"Retry-After", "2"}}}, {"json", {{"pkg", offer("pkg", "1.0", "")}}}}}});
  world_->startAgent();
  // The result is only kept here and asserted after the stop, so that the log printed on a failure
  // is complete.
  const bool asked = world_->waitForRequest(kListPath, 2);
  world_->stopAgent();
  const std::string log = world_->log();
  ASSERT_TRUE(asked) << log;
  EXPECT_GE(Occurrences(log, "\tthe server is busy (503 to the list request): Retry-After 2 s is obeyed\n"), 1u) << log;
  EXPECT_GE(Occurrences(log, "\tnext poll in 2 s (SleepTime 0.2 s, Retry-After 2 s)\n"), 1u) << log;
  // Each pass logs its address before it asks, and the pause lies between two passes.
  auto passes = entryTimes(log, "软件分发服务地址: ");
  ASSERT_GE(passes.size(), 2u) << log;
  // Entry times are cut to the millisecond, and the wall clock may be slewed a little meanwhile.
  EXPECT_GE(passes[1] - passes[0], 2s - 10ms) << log;
}

// Bytes that no compression or pattern makes small, the same on every run.
std::string packageBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The starting value must not be zero: this generator is built of shifts and exclusive-ors alone
  // and would then give nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

// The answers the reference server finished for one file, in the order they ended.
std::vector<Json> transfersOf(const AgentWorld& world, const std::string& path) {
  // Answers for other files, such as the install script, share the transfers file and would upset
  // the counts and positions the tests rely on.
  auto all = world.transfers();
  std::erase_if(all, [&](const Json& t) { return t["path"] != path; });
  return all;
}

TEST_F(Distribution, APackageCutHalfWayIsInstalledInTheSamePassWithOneRangeRequest) {
  const std::string package = packageBytes(3 << 19);  // 1.5 MiB, cut after 1 MiB
  Json record = offer("pkg", "1.0", "echo installed > installed-pkg", package);
  // The cut comes after 1048576 bytes. What is left of the 1572864 is 524288, less than the limit,
  // so the second answer ends before a cut could be due and one resumption is enough.
  world_->serve({{"distributionList", {{"pkg", record}}}, {"downloads", {{"cutAfterBytes", 1 << 20}}}});
  auto pass = runOnePass();
  EXPECT_EQ(summary(pass),
            (std::vector<std::string>{"GET " + std::string(kListPath), "GET /dl/pkg_b7.tar.gz", "GET /dl/pkg_b7.tar.gz",
                                      "GET /dl/install-pkg_b7.sh", "PUT /api/patch/software/declareInfo result=1"}));
  auto asks = world_->requestsTo("/dl/pkg_b7.tar.gz");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_FALSE(asks[0]["headers"].contains("Range"));
  EXPECT_EQ(asks[1]["headers"]["Range"], "bytes=1048576-");
  // Ties the range to the file already begun. Had it changed meanwhile, the server would send it
  // whole, and the agent would not join pieces of two different files.
  EXPECT_TRUE(asks[1]["headers"].contains("If-Range"));
  ASSERT_TRUE(world_->waitFor([&] { return transfersOf(*world_, "/dl/pkg_b7.tar.gz").size() == 2; }));
  auto sent = transfersOf(*world_, "/dl/pkg_b7.tar.gz");
  EXPECT_EQ(sent[0]["status"], 200);
  EXPECT_EQ(sent[0]["bytes"], 1 << 20);
  EXPECT_EQ(sent[0]["cut"], true);
  EXPECT_EQ(sent[1]["status"], 206);
  EXPECT_EQ(sent[1]["offset"], 1 << 20);
  EXPECT_EQ(sent[1]["bytes"], package.size() - (1 << 20)) << "nothing was sent twice";
  EXPECT_EQ(ReadFile(program_ / "installed-pkg"), "installed\n");
  // Compared inside EXPECT_TRUE so that a failure does not print both files, which are more than a
  // megabyte each.
  EXPECT_TRUE(ReadFile(dir() / "my_downloads/pkg.tar.gz") == package);
  // An exact set of names, so a partial file or its description left behind would be noticed too.
  EXPECT_EQ(NamesIn(dir() / "my_downloads"), (std::set<std::string>{"install-pkg.sh", "pkg.tar.gz"}));
  EXPECT_NE(world_->log().find("download of " + (dir() / "my_downloads/pkg.tar.gz").string() +
                               " resumed at 1048576 of " + std::to_string(package.size()) + " bytes"),
            std::string::npos);
}

TEST_F(Distribution, TheNextAgentResumesTheDownloadOfAnAgentKilledMidway) {
  const std::string package = packageBytes(6 << 20);
  Json record = offer("pkg", "1.0", "echo installed > installed-pkg", package);
  const auto part = dir() / "my_downloads/pkg.tar.gz.part";
  // Gives 0 while the file does not exist yet, so it can be polled from before the download
  // starts.
  auto partSize = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(part, ec);
    return ec ? 0 : size;
  };
  // At 2 MiB a second the 6 MiB take about three seconds, so there is time to kill the agent after
  // the first 2 MiB and well before the end.
  world_->serve({{"distributionList", {{"pkg", record}}}, {"downloads", {{"bytesPerSecond", 2 << 20}}}});
  world_->startAgent();
  ASSERT_TRUE(world_->waitFor([&] { return partSize() >= (2u << 20); })) << world_->log();
  world_->agent().kill();
  // Measured again after the kill, when the agent can no longer add to the file. The resumed
  // request must start at exactly this byte.
  const auto kept = partSize();
  EXPECT_LT(kept, package.size());
  EXPECT_TRUE(std::filesystem::exists(dir() / "my_downloads/pkg.tar.gz.part.json"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "my_downloads/pkg.tar.gz")) << "no partial file under the final name";

  // This scenario has no "downloads" rule, so the rest comes at full speed.
  world_->serve({{"distributionList", {{"pkg", record}}}});
  world_->startAgent();
  ASSERT_TRUE(world_->waitForRequest("/api/patch/software/declareInfo")) << world_->log();
  EXPECT_EQ(ReadFile(program_ / "installed-pkg"), "installed\n");
  EXPECT_TRUE(ReadFile(dir() / "my_downloads/pkg.tar.gz") == package);
  auto asks = world_->requestsTo("/dl/pkg_b7.tar.gz");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[1]["headers"]["Range"], "bytes=" + std::to_string(kept) + "-");
  ASSERT_TRUE(world_->waitFor([&] { return transfersOf(*world_, "/dl/pkg_b7.tar.gz").size() == 2; }));
  auto sent = transfersOf(*world_, "/dl/pkg_b7.tar.gz");
  // The answer to the killed agent ends when the server notices; the resumed one is the second.
  const Json& resumed = sent[0]["offset"] == 0 ? sent[1] : sent[0];
  EXPECT_EQ(resumed["status"], 206);
  EXPECT_EQ(resumed["bytes"], package.size() - kept) << "the bytes on disk were not sent again";
}

TEST_F(Distribution, PartialDownloadsUntouchedForAWeekAreRemovedAfterTheFirstAnsweredPoll) {
  const auto downloads = dir() / "my_downloads";
  const auto weekAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 7 + 1);
  for (const char* name : {"old.deb.part", "old.deb.part.json", "recent.deb.part", "recent.deb.part.json"})
    WriteFile(downloads / name, "x");
  // Only the partial file is made old; its .json stays new. Both must go, so the age of the
  // partial file decides for the pair.
  std::filesystem::last_write_time(downloads / "old.deb.part", weekAgo);
  world_->startAgent();
  const std::string removed =
      "removed a partial download untouched for 7 days: " + (downloads / "old.deb.part").string();
  EXPECT_TRUE(world_->waitForLog(removed)) << world_->log();
  world_->stopAgent();
  EXPECT_EQ(NamesIn(downloads), (std::set<std::string>{"recent.deb.part", "recent.deb.part.json"}));

  // Below a directory of another user's, whose entries that user may swap for links elsewhere,
  // root removes nothing.
  WriteFile(downloads / "old.deb.part", "x");
  std::filesystem::last_write_time(downloads / "old.deb.part", weekAgo);
  GiveToNobody(dir());
  // The log still holds the entries of the first run. Waiting for one more than were counted here
  // makes sure that the second agent has had its own poll answered.
  const std::size_t polls = Occurrences(world_->log(), "软件信息:");
  world_->startAgent();
  EXPECT_TRUE(world_->waitForLog("软件信息:", polls + 1)) << world_->log();
  world_->stopAgent();
  EXPECT_TRUE(std::filesystem::exists(downloads / "old.deb.part"));
}

}  // namespace
}  // namespace morva::test
