#include "softwareControl/appOta/changeProgram.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

// A server that counts every request it gets.
struct CountingServer {
  CountingServer() {
    server.routes().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("x", "application/octet-stream");
    });
    server.start();
  }
  test::LocalServer server;
  std::atomic<int> requests{0};
};

TEST(PackageRecord, ADownloadPathMustBeginWithASlash) {
  test::TempDir dir;
  test::WriteFile(dir / "conf/programs.json", "{}");
  CountingServer platform, other;
  file_do::AgentSettings settings;
  settings.Con.ProgramPath = dir.str() + "/";
  settings.DownloadPath = (dir / "dl").string();
  settings.atStart.ServerAddress = platform.server.url("");
  test::AgentState state(std::move(settings));
  state.interfaces({});

  const std::string elsewhere = "@127.0.0.1:" + std::to_string(other.server.port()) + "/pkg_1.sh";
  const std::pair<std::string, std::string> paths[] = {
      {elsewhere, "/s/install.sh"},
      {"/p/pkg_1.tar", elsewhere},
      {":" + std::to_string(other.server.port()) + "/pkg", "/s/install.sh"},
      {"pkg_1.tar", "/s/install.sh"},
  };
  for (const auto& [package, script] : paths) {
    SCOPED_TRACE(package + " " + script);
    test::LogCapture log;
    changeProgram(utils::Json{{"name", "app"},
                              {"version", "1.0.0"},
                              {"downloadPath", package},
                              {"filehash", "x"},
                              {"installShellPath", script},
                              {"scripthash", "y"}});
    auto errors = log.at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].firstLine().starts_with("服务端获取软件分发版本接口异常信息: ")) << errors[0].message;
    EXPECT_NE(errors[0].message.find("does not begin with \"/\""), std::string::npos) << errors[0].message;
  }
  EXPECT_EQ(platform.requests, 0) << "nothing is fetched for such a record";
  EXPECT_EQ(other.requests, 0);
  EXPECT_EQ(test::ReadFile(dir / "conf/programs.json"), "{}");
}

TEST(PackageRecord, ABusyServersRetryAfterReachesThePollLoop) {
  test::TempDir dir;
  test::WriteFile(dir / "conf/programs.json", "{}");
  test::LocalServer platform;
  std::atomic<int> downloads{0};
  platform.routes().Get("/p/pkg_1.tar", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    res.status = 503;
    res.set_header("Retry-After", "45");
    res.set_content("busy", "text/plain");
  });
  platform.routes().Put("/patch/software/declareInfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":200,"message":"ok"})", "application/json");
  });
  platform.start();
  file_do::AgentSettings settings;
  settings.Con.ProgramPath = dir.str() + "/";
  settings.DownloadPath = (dir / "dl").string();
  settings.atStart.ServerAddress = platform.url("");
  test::AgentState state(std::move(settings));
  state.interfaces({});
  test::LogCapture log;

  RecordOutcome outcome = changeProgram(utils::Json{{"name", "app"},
                                                    {"version", "1.0.0"},
                                                    {"downloadPath", "/p/pkg_1.tar"},
                                                    {"filehash", "x"},
                                                    {"installShellPath", "/s/install.sh"},
                                                    {"scripthash", "y"}});
  EXPECT_EQ(outcome.retryAfter, std::chrono::seconds(45));
  EXPECT_EQ(downloads, 1) << "a busy server is not asked again in the pass";
  EXPECT_EQ(test::ReadFile(dir / "dl/pkg.tar"), "busy") << "its page is stored and fails the digest, as before";
  EXPECT_TRUE(log.at("ERROR").empty());
  utils::CloseIdleConnections();  // kept-alive connections would hold the server's stop
}

}  // namespace
}  // namespace morva::softwareControl
