// The reference management server as the agent's tests use it: scenario answers, files, the
// requests file, scenario changes while it runs, and a clean stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent_world.hpp"

namespace morva::test {
namespace {

using nlohmann::json;

// The world's reference server; its scenario is read afresh for every request, so a test sets it
// (world_.serve) after the start.
class DevServerTest : public ::testing::Test {
 protected:
  // Each call builds a fresh client for the port of the running server, so a test asks for one
  // while its server is up. The client is handed over by move, as httplib clients cannot be
  // copied.
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", world_.server().Port());
    // The agent sends addresses as they are; so does the test.
    cli.set_url_encode(false);
    return cli;
  }

  // Must stay declared before scenario_, whose initialiser calls into it: members are initialised
  // in declaration order.
  AgentWorld world_;
  std::filesystem::path scenario_ = world_.scenarioDir();
};

TEST_F(DevServerTest, AnswersEachRouteFromTheScenarioOrItsDefault) {
  const json packages = {{"pkg", {{"name", "pkg"}, {"version", "1.2.10"}, {"downloadPath", "/dl/pkg_b1.tar.gz"}}}};
  // A plain value is sent as the JSON body with status 200, so terminalInfo's code 500 stays
  // inside the body. An object with keys such as status, body, json or headers shapes the response
  // instead. Brace depth matters to nlohmann: the extra pair around "value" turns the object into
  // a one-element array.
  world_.serve({
      {"apiContext", "/gw"},
      {"getSoftWare", "/soft"},
      {"distributionList", packages},
      {"terminalInfo", {{"code", 500}, {"message", "refused"}}},
      {"influxDbAddress", {{"status", 502}, {"body", "<html>down</html>"}, {"contentType", "text/html"}}},
      {"dictItems",
       {{"clientServerAddress", {{"status", 503}, {"json", {{"result", {{{"value", "http://10.0.0.9"}}}}}}}},
        {"remoteDomains", nullptr}}},
      {"routes", {{"GET /dl/pkg_b1.tar.gz", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}}}},
  });
  auto cli = client();

  // An empty contentType or body means "not checked", not "must be empty". The context "/gw" takes
  // the place of "/api", which is why the usual list address gives 404 here.
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"GET", "/gw/soft?frawork=x86-deb&version=3.1.0&uniqueId=&ClientType=1", 200, "application/json",
       packages.dump()},
      {"PUT", "/gw/patch/software/declareInfo", 200, "application/json", R"({"code":200,"message":"ok"})"},
      {"PUT", "/gw/patch/software/terminalInfo", 200, "application/json", R"({"code":500,"message":"refused"})"},
      {"GET", "/gw/patch/software/getInfluxdb?hostName=h&requestDomain=d&ClientUsedType=1", 502, "text/html",
       "<html>down</html>"},
      {"GET", "/gw/sys/dict/getDictItem/clientServerAddress", 503, "application/json",
       R"({"result":[{"value":"http://10.0.0.9"}]})"},
      {"GET", "/gw/sys/dict/getDictItem/remoteDomains", 200, "application/json", "null"},
      {"GET", "/gw/sys/dict/getDictItem/other", 404, "text/html; charset=utf-8", ""},
      {"POST", "/gw/patch/software/declareInfo", 405, "text/plain; charset=utf-8", ""},
      {"GET", "/api/patch/software/getSoftWareVersion", 404, "text/html; charset=utf-8", ""},
      {"GET", "/dl/pkg_b1.tar.gz", 302, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = c.method == "GET"   ? cli.Get(c.path.c_str())
               : c.method == "PUT" ? cli.Put(c.path.c_str(), "{}", "application/json;charset=utf-8")
                                   : cli.Post(c.path.c_str(), "{}", "application/json;charset=utf-8");
    // A failed connection gives an empty result, and reading it below would be undefined; the
    // assertion ends the whole test, later cases included.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    // httplib clients do not follow redirects unless told to, so the 302 itself is visible here.
    if (c.status == 302) {
      EXPECT_EQ(res->get_header_value("Location"), "/elsewhere");
    }
  }
}

TEST_F(DevServerTest, ServesFilesOnlyFromTheFilesDirectory) {
  // The explicit length keeps the zero byte: P, K, three escaped bytes and the seven characters of
  // " binary" make 12. Without it the string would end after "PK".
  const std::string package("PK\0\x01\xff binary", 12);
  WriteFile(scenario_ / "files/dl/agent_build7.tar.gz", package);
  WriteFile(scenario_ / "secret.txt", "outside");
  // The link lies inside the files directory but points to the file one level above it, so a check
  // of the request path alone would let it through.
  std::filesystem::create_symlink(scenario_ / "secret.txt", scenario_ / "files/link.txt");
  auto cli = client();

  auto res = cli.Get("/dl/agent_build7.tar.gz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, package);

  // These cover an absent file, directories, climbing out by plain and percent-encoded dots, and
  // the link. From files/dl, two steps up reach the directory holding secret.txt. The client's URL
  // encoding is off, so "%2e" goes out as written.
  for (const char* path : {"/dl/missing.sh", "/dl", "/", "/../secret.txt", "/dl/../../secret.txt",
                           "/dl/%2e%2e/%2e%2e/secret.txt", "/link.txt"}) {
    SCOPED_TRACE(path);
    auto missing = cli.Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("<title>404 Not Found</title>"), std::string::npos);
    EXPECT_EQ(missing->body.find("outside"), std::string::npos);
  }
}

TEST_F(DevServerTest, RecordsEveryRequestRawWhileRunning) {
  auto& server = world_.server();
  auto cli = client();
  const std::string query = "frawork=x86-deb&version=3.1.0&uniqueId=&mac=aa:bb:cc:dd:ee:ff&ClientType=1";
  ASSERT_TRUE(cli.Get(("/api/patch/software/getSoftWareVersion?" + query).c_str()));
  // The characters <, & and > would show any escaping between receipt and the requests file.
  const std::string report = R"({"result":1,"sName":"pkg <&>"})";
  ASSERT_TRUE(cli.Put("/api/patch/software/declareInfo", report, "application/json;charset=utf-8"));
  ASSERT_TRUE(cli.Get("/nowhere/file.bin"));

  // Read before the server stops, which shows that entries are written while it runs. The size is
  // asserted first because the lines below index into the result.
  auto lines = world_.requests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["path"], "/api/patch/software/getSoftWareVersion");
  EXPECT_EQ(lines[0]["query"], query);
  EXPECT_EQ(lines[0]["body"], "");
  EXPECT_EQ(lines[1]["method"], "PUT");
  EXPECT_EQ(lines[1]["path"], "/api/patch/software/declareInfo");
  EXPECT_EQ(lines[1]["query"], "");
  EXPECT_EQ(lines[1]["body"], report);
  EXPECT_EQ(lines[1]["headers"]["Content-Type"], "application/json;charset=utf-8");
  // cpp-httplib's server can add this entry to the headers it received; the client never sent it,
  // so the record must leave it out.
  EXPECT_FALSE(lines[1]["headers"].contains("REMOTE_ADDR"));
  EXPECT_EQ(lines[2]["path"], "/nowhere/file.bin");

  // Stopping first means the output is complete when read: one line for the address and one for
  // each of the three requests.
  EXPECT_EQ(server.Stop(), 0);
  auto out = Lines(server.Output());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], server.BaseUrl().insert(0, "listening on "));
  EXPECT_EQ(out[1], "GET /api/patch/software/getSoftWareVersion?" + query + " -> 200");
  EXPECT_EQ(out[2], "PUT /api/patch/software/declareInfo -> 200");
  EXPECT_EQ(out[3], "GET /nowhere/file.bin -> 404");
}

TEST_F(DevServerTest, PicksUpAChangedScenarioWithoutRestart) {
  world_.serve({{"influxDbAddress", {{"influxdb", "10.0.0.1:8089"}}}});
  auto cli = client();
  auto before = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, R"({"influxdb":"10.0.0.1:8089"})");

  world_.serve({{"influxDbAddress", {{"influxdb", "10.0.0.2:8089"}}}});
  auto after = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"influxdb":"10.0.0.2:8089"})");

  // Malformed JSON must give an error naming the file, not the last good answer, and the server
  // must still respond.
  WriteFile(scenario_ / "scenario.json", "{broken");
  auto broken = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_NE(broken->body.find("scenario.json"), std::string::npos);
}

// A slow answer must not keep the server from stopping: the agent's tests stop it mid-request.
TEST_F(DevServerTest, StopsCleanlyWhileASlowAnswerIsPending) {
  // The delay is 600000 ms, ten minutes, far longer than the test should take, so the answer is
  // still pending at the stop.
  world_.serve({{"distributionList", {{"delayMs", 600000}, {"json", json::object()}}}});
  auto& server = world_.server();
  // The request blocks, so it runs on its own thread, which owns its client. Its result is
  // ignored, since the stop may cut it off. The jthread joins when the test body ends.
  std::jthread request([cli = client()]() mutable { cli.Get("/api/patch/software/getSoftWareVersion"); });
  // Without this wait the stop could come before the request arrives, and nothing would be
  // pending.
  ASSERT_TRUE(world_.waitForRequest("/api/patch/software/getSoftWareVersion"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace morva::test
