#include "softwareControl/interacServerAdd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "file_do/init.hpp"
#include "support/agent_state.hpp"
#include "support/full_tmpfs.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

const char* const kItemPath = "/api/sys/dict/getDictItem/clientServerAddress";

// The agent's working directory with conf/init.json, a stub systemctl first on PATH that records
// its arguments, and a server that answers the dictionary item.
class ServerWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get(kItemPath, [this](const httplib::Request&, httplib::Response& response) {
      response.status = status_;
      response.set_content(answer_, "application/json");
    });
    server_.start();
    current_ = server_.url("");

    auto stub = dir_ / "bin/systemctl";
    WriteFile(stub, "#!/bin/sh\necho \"$*\" >> " + (dir_ / "systemctl.log").string() + "\n");
    ::chmod(stub.c_str(), 0755);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + (path ? path : ""));

    initText_ =
        "{\n\t\"APIContext\": \"/api\",\n\t\"ServerAddress\": \"" + current_ + "\",\n\t\"SleepTime\": 60000000000\n}";
    WriteFile(dir_ / "program/conf/init.json", initText_);
    cwd_.emplace(dir_ / "program");

    file_do::AgentSettings s;
    s.APIContext = "/api";
    s.SleepTime = 6e10;
    s.atStart.ServerAddress = current_;
    state_.install(std::move(s));
  }
  void TearDown() override {
    cwd_.reset();
    path_.reset();
    utils::CloseIdleConnections();
    server_.stop();
  }

  std::vector<std::string> restarts() const { return test::Lines(ReadFile(dir_ / "systemctl.log")); }
  std::filesystem::path initFile() const { return dir_ / "program/conf/init.json"; }

  test::AgentState state_;
  test::TempDir dir_;
  test::LocalServer server_;
  std::optional<test::ScopedWorkingDirectory> cwd_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  std::string current_, initText_;
  std::string answer_ = "{}";
  int status_ = 200;
};

TEST_F(ServerWatch, AnswersThatChangeNothing) {
  struct Case {
    std::string answer;
    int status;
    std::string shown, message;
  };
  const std::string same = R"({"result":[{"value":")" + current_ + R"("}]})";
  const Case cases[] = {
      {"<html>404 Not Found</html>", 404, "map[]", "获取平台服务地址失败!"},
      {"[1]", 200, "map[]", "获取平台服务地址失败!"},
      {"{}", 200, "map[]", "平台服务地址结果转换失败!"},
      {R"({"result":{"value":"http://192.0.2.9"}})", 200, "map[result:map[value:http://192.0.2.9]]",
       "平台服务地址结果转换失败!"},
      {R"({"result":null})", 200, "map[result:<nil>]", "平台服务地址结果转换失败!"},
      {R"({"result":[]})", 200, "map[result:[]]", "平台服务地址结果为空!"},
      {R"({"result":["http://192.0.2.9"]})", 200, "map[result:[http://192.0.2.9]]", "平台服务地址结果转换失败!"},
      {R"({"result":[{"text":"x"}]})", 200, "map[result:[map[text:x]]]", "平台服务地址获取value值失败!"},
      {R"({"result":[{"value":5}]})", 200, "map[result:[map[value:5]]]", "平台服务地址获取value值失败!"},
      {same, 200, "map[result:[map[value:" + current_ + "]]]", "平台服务地址未改变!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    status_ = c.status;
    test::LogCapture log;
    changeServerAdd();
    EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"平台服务当前地址: " + current_, c.shown, c.message}));
    EXPECT_EQ(file_do::Live().ServerAddress.Get(), current_);
    EXPECT_EQ(ReadFile(initFile()), initText_);
    EXPECT_TRUE(restarts().empty());
  }
}

TEST_F(ServerWatch, ANewAddressIsTakenWrittenAndARestartRequested) {
  // One more trailing "/" is another address.
  std::string moved = current_ + "/";
  answer_ = R"({"result":[{"value":")" + moved + R"("},{"value":"http://192.0.2.9"}],"success":true})";
  test::LogCapture log;
  changeServerAdd();
  EXPECT_EQ(file_do::Live().ServerAddress.Get(), moved);
  EXPECT_EQ(ReadFile(initFile()),
            "{\n\t\"APIContext\": \"/api\",\n\t\"ServerAddress\": \"" + moved + "\",\n\t\"SleepTime\": 60000000000\n}");
  EXPECT_EQ(restarts(), (std::vector<std::string>{"restart morva"}));
  EXPECT_TRUE(log.at("ERROR").empty());
  for (const auto& m : log.messages("INFO")) EXPECT_NE(m, "平台服务地址更新失败!");
}

TEST_F(ServerWatch, AnUnreachableServerChangesNothing) {
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  test::LogCapture log;
  changeServerAdd();
  auto info = log.messages("INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "map[]");
  EXPECT_EQ(info[2], "获取平台服务地址失败!");
  EXPECT_EQ(log.at("ERROR").size(), 1u) << "the request failure, from the HTTP client";
  EXPECT_TRUE(restarts().empty());
}

// conf/ on a full 64 KiB tmpfs: init.json can be read, but its rewrite cannot be written.
TEST_F(ServerWatch, AFailedWriteKeepsTheNewAddressInMemoryOnlyAndRequestsNoRestart) {
  auto conf = dir_ / "program/conf";
  test::FullTmpfs disk(conf);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(conf / "init.json", initText_);
  ASSERT_NO_FATAL_FAILURE(disk.fill());

  // The test server under another name, so that the next check still reaches it.
  std::string moved = "http://localhost:" + std::to_string(server_.port());
  answer_ = R"({"result":[{"value":")" + moved + R"("}]})";
  {
    test::LogCapture log;
    changeServerAdd();
    auto info = log.messages("INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "平台服务地址更新失败!");
  }
  EXPECT_EQ(file_do::Live().ServerAddress.Get(), moved);
  EXPECT_EQ(ReadFile(conf / "init.json"), initText_);
  EXPECT_TRUE(restarts().empty());

  test::LogCapture log;
  changeServerAdd();
  auto info = log.messages("INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "平台服务当前地址: " + moved);
  EXPECT_EQ(info[2], "平台服务地址未改变!");
  EXPECT_TRUE(restarts().empty());
}

TEST_F(ServerWatch, ACheckBetweenItsLogLinesThenTenTimesSleepTime) {
  state_.settings([](auto& s) { s.SleepTime = 1500.15; });  // 15001.5 before the fraction is dropped
  test::LogCapture log;
  EXPECT_EQ(monitorServerAddPass(), 15001ns);
  auto info = log.messages("INFO");
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info.front(), "monitorServerAdd Starting......");
  EXPECT_EQ(info[1], "平台服务当前地址: " + current_);
  EXPECT_EQ(info.back(), "monitorServerAdd End!");
  state_.settings([](auto& s) { s.SleepTime = 6e10; });
  EXPECT_EQ(monitorServerAddPass(), 600s);
}

TEST_F(ServerWatch, TheLoopChecksAtOnce) {
  test::LogCapture log;
  std::size_t entriesAtFirstPause = 0;
  test::RecordingSleeper recorder(2, [&] {
    if (recorder.pauses.empty()) entriesAtFirstPause = log.entries().size();
  });
  MonitorServerAdd(std::stop_token(), recorder.sleeper());
  EXPECT_EQ(recorder.pauses, (std::vector<std::chrono::nanoseconds>{600s, 600s}));
  EXPECT_EQ(entriesAtFirstPause, 5u);
}

TEST_F(ServerWatch, PollJitterSpreadsTenTimesSleepTime) {
  state_.settings([](auto& s) { s.Con.PollJitter = "20"; });
  test::LogCapture log;
  test::RecordingSleeper recorder(2);
  MonitorServerAdd(std::stop_token(), recorder.sleeper(), test::DrawsInTurn({0.25, 0.0}));
  EXPECT_EQ(recorder.pauses, (std::vector<std::chrono::nanoseconds>{150s, 480s}));
  EXPECT_EQ(log.messages("INFO", "first address check"),
            std::vector<std::string>{
                "first address check in 150 s (a random wait of up to 10 × SleepTime = 600 s, pollJitter 20 %)"});
  EXPECT_EQ(log.messages("INFO", "next address check"),
            std::vector<std::string>{"next address check in 480 s (10 × SleepTime = 600 s, pollJitter 20 %)"});
}

}  // namespace
}  // namespace morva::softwareControl
