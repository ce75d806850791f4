// The self-service web server of the agent binary: the offered platform addresses, the switch to
// another address, the pages under /index, the CORS headers, and who may reach and change it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/uniqueFd.hpp"
#include "selfServiceManage/urlsInfo.hpp"
#include "support/agent_world.hpp"
#include "support/as_nobody.hpp"
#include "support/local_server.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kCorsHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"},
    {"Access-Control-Allow-Headers", "Content-Type, accept"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Expose-Headers", "Content-Length"},
};

// A missing answer ends only this helper, not the calling test, so callers that read the answer
// assert it themselves first. The same five headers are expected on successes, redirects and
// errors alike.
void expectCors(const httplib::Result& answer, const std::string& what) {
  ASSERT_TRUE(answer) << what;
  for (const auto& [name, value] : kCorsHeaders)
    EXPECT_EQ(answer->get_header_value(name), value) << what << ": " << name;
}

// The world's pages are static/index.html ("<p>self-service</p>"), static/help/index.html
// ("<p>help</p>") and static/app.js ("let x = 1;").
class SelfService : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = world_.program();
    port_ = world_.httpPort();
    writeAppConf("");
    // Long pauses keep the agent's loops asleep while a test runs.
    world_.setInit("SleepTime", 3.6e12);
    std::filesystem::create_directories(program_ / "static/empty");
    std::filesystem::create_symlink("../conf", program_ / "static/conf-link");
  }

  // The tests switch the agent between the reference server and dead loopback ports: serverAllow
  // admits every address on 127.0.0.1 (MovingTheAgent tries the rule without it).
  void writeAppConf(const std::string& extra, const std::string& serverAllow = "127.0.0.1") {
    world_.writeAppConf("log_console = false\nlog_file = agent\nserverAllow = " + serverAllow + "\n" + extra);
  }

  // The devserver's answer to the remote domains request.
  void serveDomains(const Json& answer) { world_.serve({{"dictItems", {{"remoteDomains", answer}}}}); }

  // Each call gives a new client, so no connection carries over between requests. The read limit
  // is much longer than the one for connecting because getUrlsInfo replies only after the agent
  // has asked the management server.
  httplib::Client client(const std::string& host = "127.0.0.1") const {
    httplib::Client c(host, port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(30s);
    // Paths go out as written; otherwise the client could re-encode escapes such as the %2e%2e
    // that PagesUnderIndex sends on purpose.
    c.set_url_encode(false);
    return c;
  }

  // Any HTTP response counts, whatever its status. The agent can answer this request without the
  // management server, so an unreachable server does not matter here.
  bool answers(const std::string& host = "127.0.0.1") const {
    return static_cast<bool>(client(host).Get("/service/getCheckPassUrl"));
  }

  // The process runs before its web port is open, so this polls until a request gets through.
  // Settings the agent should start with have to be written before the call.
  void startAgent() {
    world_.startAgent();
    ASSERT_TRUE(world_.waitFor([&] { return answers(); })) << "the web server did not come up; log:\n" << world_.log();
  }

  // Without an answer the result is null, and a body that is not JSON gives a discarded value
  // instead of an exception, so the caller's comparison fails in both cases.
  Json urlsInfo() {
    auto answer = client().Get("/service/getUrlsInfo");
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return Json::parse(answer->body, nullptr, false);
  }

  // Switches the agent's address in memory (and in init.json) through the endpoint.
  void switchTo(const std::string& address) {
    // The agent asks its current address for the list, so a switch also decides which server the
    // next urlsInfo() depends on.
    auto answer = client().Post("/service/addRemoteUrl", Json{{"urlPath", address}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body, R"({"status":"200"})");
  }

  std::string initServerAddress() const { return world_.init()["ServerAddress"].get<std::string>(); }

  static Json dic(const std::string& name, const std::string& url, bool selected) {
    return Json{{"name", name}, {"url", url}, {"isSel", selected}};
  }

  AgentWorld world_;
  std::filesystem::path program_;
  int port_ = 0;
};

TEST_F(SelfService, OfferedAddressesMarkTheOneInUse) {
  startAgent();
  const std::string own = world_.serverAddress();
  const std::string dead = DeadAddress();
  auto entry = [](const std::string& text, const std::string& value) { return Json{{"text", text}, {"value", value}}; };
  struct Case {
    std::string label;
    Json answer;          // what the management server answers
    std::string current;  // ServerAddress (the agent asks this address for the list)
    Json expected;
  };
  const Case cases[] = {
      {"the address in use is the second entry",
       {{"result", {entry("A", "http://192.0.2.1:8099"), entry("B", own)}}},
       own,
       Json::array({dic("A", "http://192.0.2.1:8099", false), dic("B", own, true)})},
      {"the address in use is not offered: appended and marked",
       {{"result", {entry("A", "http://192.0.2.1:8099"), entry("B", "http://192.0.2.2:8099")}}},
       own,
       Json::array(
           {dic("A", "http://192.0.2.1:8099", false), dic("B", "http://192.0.2.2:8099", false), dic("", own, true)})},
      {"two entries with the address in use are both marked",
       {{"result", {entry("A", own), entry("B", own)}}},
       own,
       Json::array({dic("A", own, true), dic("B", own, true)})},
      // This build names no built-in entry: without a usable list the address in use stands alone.
      {"an empty list", {{"result", Json::array()}}, own, Json::array({dic("", own, true)})},
      {"a first entry without a text value",
       {{"result", {{{"text", "A"}, {"value", 5}}}}},
       own,
       Json::array({dic("", own, true)})},
      {"server down", nullptr, dead, Json::array({dic("", dead, true)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serveDomains(c.answer);
    switchTo(c.current);
    EXPECT_EQ(urlsInfo(), c.expected);
  }
  // The answer names members in the order of the record, not sorted.
  switchTo(own);
  serveDomains({{"result", {entry("<A&B>", own)}}});
  EXPECT_EQ(client().Get("/service/getUrlsInfo")->body,
            "[{\"name\":\"\\u003cA\\u0026B\\u003e\",\"url\":\"" + own + "\",\"isSel\":true}]");
  std::string log = world_.log();
  EXPECT_NE(log.find("获取配置的远程访问地址！"), std::string::npos);
  EXPECT_NE(log.find("远程访问地址为空!"), std::string::npos);
  EXPECT_NE(log.find("远程访问地址获取value值失败!"), std::string::npos);
  EXPECT_NE(log.find("获取配置的远程访问地址失败!"), std::string::npos);
}

// Without serverAllow the page moves the agent only to an address that the platform offers; the
// attempts come from the local user nobody, as any process on the terminal could send them.
TEST_F(SelfService, MovingTheAgentTakesOnlyWhatThePlatformOffers) {
  writeAppConf("", "*.platform.test");
  startAgent();
  const std::string offered = "http://192.0.2.1:8099";
  serveDomains({{"result", {{{"text", "A"}, {"value", offered}}, {{"text", "B"}, {"value", world_.serverAddress()}}}}});
  const std::string own = DeadAddress();
  const std::string kAdmitsIt = "; an administrator admits it with serverAllow in conf/app.conf";
  auto asNobody = [&](const std::string& address) {
    return RunShellAsNobody("curl -s -w ' %{http_code}' --data-urlencode 'urlPath=" + address +
                            "' http://127.0.0.1:" + std::to_string(port_) + "/service/addRemoteUrl")
        .out;
  };

  struct Case {
    std::string address;
    std::string answer;  // body and status
  };
  const Case refused[] = {
      {own, R"({"error":")" + own + " is not an address that the platform offers (it names this machine, where any " +
                "local user may answer)" + kAdmitsIt + R"("} 403)"},
      {"http://192.0.2.9:8099",
       R"({"error":"http://192.0.2.9:8099 is not an address that the platform offers)" + kAdmitsIt + R"("} 403)"},
      {"http://platform.test",
       R"({"error":"http://platform.test is not an address that the platform offers)" + kAdmitsIt + R"("} 403)"},
      {"ftp://192.0.2.1:8099", R"({"error":"\"ftp://192.0.2.1:8099\": an address must be http:// or https:// )"
                               R"(followed by a host, an optional port and path"} 400)"},
      {"http://user@192.0.2.1:8099", R"({"error":"\"http://user@192.0.2.1:8099\": an address must be http:// or )"
                                     R"(https:// followed by a host, an optional port and path"} 400)"},
  };
  const std::string before = ReadFile(program_ / "conf/init.json");
  for (const auto& c : refused) EXPECT_EQ(asNobody(c.address), c.answer) << c.address;
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  const std::string log = world_.log();
  std::size_t warnings = 0;
  for (auto at = log.find("addRemoteUrl refused: "); at != std::string::npos;
       at = log.find("addRemoteUrl refused: ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 3u) << "one entry for each address refused, none for a malformed one";

  // What the platform offers, what serverAllow admits, and the address in use are taken.
  for (const std::string& address :
       {offered, std::string("https://a.platform.test:8443/base"), std::string("https://a.platform.test:8443/base")}) {
    EXPECT_EQ(asNobody(address), R"({"status":"200"} 200)") << address;
    EXPECT_EQ(initServerAddress(), address);
  }
}

TEST_F(SelfService, WithoutAnAddressAndABuiltInEntryNothingIsOffered) {
  world_.setInit("ServerAddress", "");
  startAgent();
  EXPECT_EQ(urlsInfo(), Json::array());
}

// The second entry has a value but no text. An unusable first entry gives the built-in list
// instead, as in the cases above; an unusable later one fails the request as a whole.
TEST_F(SelfService, AnUnusableLaterEntryFailsTheRequestAndTheServerLivesOn) {
  startAgent();
  serveDomains(
      {{"result", {{{"text", "A"}, {"value", world_.serverAddress()}}, {{"value", "http://192.0.2.2:8099"}}}}});
  auto answer = client().Get("/service/getUrlsInfo");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
  expectCors(answer, "500");
  EXPECT_NE(world_.agent().err().find("[Recovery]"), std::string::npos) << world_.agent().err();

  serveDomains({{"result", {{{"text", "A"}, {"value", world_.serverAddress()}}}}});
  EXPECT_EQ(urlsInfo(), Json::array({dic("A", world_.serverAddress(), true)}));
}

TEST_F(SelfService, CheckPassAndHelpAddresses) {
  world_.setInit("APIContext", "/api");
  world_.setInit("WebContext", "/web");
  world_.setInit("UrlHelp", "/#/help");
  startAgent();
  auto check = client().Get("/service/getCheckPassUrl");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->body, R"({"Path":"/api/sys/dict/getDictItem/remoteDomains"})");
  EXPECT_EQ(check->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto help = client().Get("/service/getHelpUrl");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);
  std::string url = Json::parse(help->body)["HelpUrl"];
  EXPECT_TRUE(url.starts_with(world_.serverAddress() + "/web/#/help?hostname=")) << url;
  EXPECT_NE(url.find("&cpuname="), std::string::npos) << url;
  EXPECT_NE(url.find("&osname="), std::string::npos) << url;
}

TEST_F(SelfService, SwitchingTheAddress) {
  startAgent();
  serveDomains(nullptr);
  const std::string dead = DeadAddress();
  struct Case {
    std::string label, contentType, body, address;
  };
  const Case cases[] = {
      {"form", "application/x-www-form-urlencoded", "urlPath=" + dead + "/form%2Fa", dead + "/form/a"},
      {"JSON", "application/json; charset=utf-8", R"({"urlPath":")" + dead + R"(/json"})", dead + "/json"},
      {"multipart", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"urlPath\"\r\n\r\n" + dead + "/multipart\r\n--XyZ--\r\n",
       dead + "/multipart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = client().Post("/service/addRemoteUrl", c.body, c.contentType.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"200"})");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    expectCors(answer, c.label);
    EXPECT_EQ(initServerAddress(), c.address);
  }
  // The new address is in use at once: the list is asked of it and shows it.
  EXPECT_EQ(urlsInfo().back(), dic("", dead + "/multipart", true));
  EXPECT_NE(world_.log().find("init.json修改完成!"), std::string::npos);
}

TEST_F(SelfService, RefusedSwitchesChangeNothing) {
  startAgent();
  serveDomains(nullptr);
  const std::string before = ReadFile(program_ / "conf/init.json");
  const std::string dead = DeadAddress();
  const std::string required =
      R"({"error":"Key: 'RemotePath.URL' Error:Field validation for 'URL' failed on the 'required' tag"})";
  struct Case {
    std::string label, contentType, body;
    int status;
    std::string expected;  // the whole body, or a part of it for the decoder's messages
    bool whole;
  };
  // An empty, missing or undecoded member ends in the same required message. The text/plain body
  // does hold a usable address, and is refused because its content type is not one the endpoint
  // takes the field from.
  const Case cases[] = {
      {"empty JSON text", "application/json", R"({"urlPath":""})", 400, required, true},
      {"JSON without the member", "application/json", R"({"other":"x"})", 400, required, true},
      {"empty JSON body", "application/json", "", 400, "unexpected end of input", false},
      {"malformed JSON", "application/json", "{\"urlPath\":", 400, "{\"error\":\"[json.exception.parse_error", false},
      {"JSON member of another type", "application/json", R"({"urlPath":7})", 400,
       R"({"error":"json: cannot unmarshal number into RemotePath.urlPath of type string"})", true},
      {"form without the field", "application/x-www-form-urlencoded", "other=1", 400, required, true},
      {"form with an empty field", "application/x-www-form-urlencoded", "urlPath=", 400, required, true},
      {"text body", "text/plain", "urlPath=" + dead, 400, required, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = client().Post("/service/addRemoteUrl", c.body, c.contentType.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.whole) {
      EXPECT_EQ(answer->body, c.expected);
    } else {
      EXPECT_NE(answer->body.find(c.expected), std::string::npos) << answer->body;
    }
    expectCors(answer, c.label);
  }
  // Pages of other sites cannot switch the agent, whatever they send.
  const std::vector<std::string> strangers = {"http://evil.example", "null", dead,
                                              "https://127.0.0.1:" + std::to_string(port_)};
  // The list covers a foreign host, the opaque origin null, another address, and the right host
  // and port under https, so the scheme counts as well as host and port.
  for (const auto& origin : strangers) {
    SCOPED_TRACE(origin);
    // The body is one that would succeed without the Origin header, so the 403 can come only from
    // that header.
    auto answer = client().Post("/service/addRemoteUrl", {{"Origin", origin}}, "urlPath=" + dead + "/evil",
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, R"({"error":"request from another site refused"})");
  }
  // Has to come before the accepted switches below, which rewrite the file.
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  // The unchanged file says nothing about the address in memory, so the running agent is asked as
  // well.
  EXPECT_EQ(urlsInfo().back()["url"], world_.serverAddress());

  // The page's own origins may.
  for (const std::string host : {"127.0.0.1", "LocalHost"}) {
    // LocalHost in mixed case shows that the host is compared without regard to case.
    std::string origin = "http://" + host + ":" + std::to_string(port_);
    auto answer = client().Post("/service/addRemoteUrl", {{"Origin", origin}}, "urlPath=" + dead + "/" + host,
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"status":"200"})") << origin;
  }
}

TEST_F(SelfService, AnInitFileThatCannotBeUpdatedStillMovesTheAgentInMemory) {
  startAgent();
  serveDomains(nullptr);
  // A directory where the file should be: it opens, but cannot be read.
  std::filesystem::rename(program_ / "conf/init.json", program_ / "init.json.saved");
  std::filesystem::create_directory(program_ / "conf/init.json");
  const std::string dead = DeadAddress();
  auto answer = client().Post("/service/addRemoteUrl", "urlPath=" + dead, "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The status code stays 200, and err takes the place of the status member; the new address is in
  // use even so, as the list below shows.
  EXPECT_EQ(answer->body, R"({"err":"read conf/init.json: is a directory"})");
  EXPECT_EQ(urlsInfo().back(), dic("", dead, true));
}

// A connection to the agent's web port that sends `bytes` and then nothing more.
base::UniqueFd openStalled(int port, const std::string& bytes) {
  // The returned descriptor owns the connection and closes it when destroyed, so a caller has to
  // keep it for as long as the stall should last.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  if (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would end the whole test process.
    EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  return fd;
}

TEST_F(SelfService, BusyAndStalledConnectionsHoldNobodyElseUp) {
  // A management server that takes connections and never answers: getUrlsInfo waits on it.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into this backlog without an accept, so the agent connects,
  // sends its request and then waits for a reply that does not come.
  ASSERT_EQ(::listen(silent.get(), 64), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  startAgent();
  // Only now: the start-up report would wait on that server too.
  switchTo("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

  // Holds the twenty connections open until the end of the test; closed earlier, they would no
  // longer burden the server when the probe runs.
  std::vector<base::UniqueFd> stalled;
  for (int i = 0; i < 10; ++i) stalled.push_back(openStalled(port_, ""));                            // idle
  for (int i = 0; i < 10; ++i) stalled.push_back(openStalled(port_, "GET /index/ HTTP/1.1\r\nHo"));  // slow head
  // Declared after silent and stalled, so destroyed before them, and a jthread joins on
  // destruction: the silent server outlives the clients that wait on it.
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.emplace_back([this] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(3s);  // the agent keeps waiting on the silent server after this client gives up
      c.Get("/service/getUrlsInfo");
    });
  std::this_thread::sleep_for(500ms);  // let the requests reach the agent before the probe below

  httplib::Client probe("127.0.0.1", port_);
  probe.set_read_timeout(3s);  // far less than the others are held up for
  auto answer = probe.Get("/service/getCheckPassUrl");
  ASSERT_TRUE(answer) << "a request that needs no server waited for the others";
  EXPECT_EQ(answer->status, 200);
  auto page = probe.Get("/index/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Any page in the terminal's browser can send these requests as fast as it likes; with the
// management server unreachable each one fails. The log stays small all the same.
TEST_F(SelfService, AFloodOfFailingRequestsLeavesASmallLog) {
  startAgent();
  switchTo(DeadAddress());
  // Measured after the switch, so start-up and the switch itself do not count towards the flood.
  const std::size_t before = world_.log().size();
  std::atomic<int> served = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  {
    // The block ends by joining the 32 threads, so served and the log are read after the last
    // client is done.
    std::vector<std::jthread> flood;
    for (int i = 0; i < 32; ++i)
      flood.emplace_back([&] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5s);
        while (std::chrono::steady_clock::now() < end)
          if (auto answer = c.Get("/service/getUrlsInfo"); answer && answer->status == 200) ++served;
      });
  }
  const std::string log = world_.log();
  // A log that had shrunk would wrap round to a huge value here and so fail the bound below.
  const std::size_t written = log.size() - before;
  std::printf("flood: %d requests served in 10 s, %zu bytes of log\n", served.load(), written);
  RecordProperty("logBytes", static_cast<int>(written));
  // Guards against a vacuous pass: a small log means something only if many requests got through.
  // The agent still answers 200 with the built-in list when the management server is unreachable,
  // which is why the loop counts that status.
  EXPECT_GT(served, 500) << "no flood reached the agent";
  EXPECT_LT(written, std::size_t{1} << 20);
  EXPECT_NE(log.find("entries like the next one left out"), std::string::npos);
  EXPECT_TRUE(answers());
}

TEST_F(SelfService, PagesUnderIndex) {
  startAgent();
  auto redirect = client().Get("/index");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/index/");
  expectCors(redirect, "redirect");

  struct Case {
    std::string path;
    int status;
    std::string body, contentType;
  };
  const Case cases[] = {
      {"/index/", 200, "<p>self-service</p>", "text/html; charset=utf-8"},
      {"/index/index.html", 200, "<p>self-service</p>", "text/html; charset=utf-8"},
      {"/index/help/", 200, "<p>help</p>", "text/html; charset=utf-8"},
      {"/index/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"/index/missing.html", 404, "", ""},
      {"/index/empty/", 404, "", ""},            // no index.html, and never a listing
      {"/index/help", 404, "", ""},              // a directory is no file
      {"/index/../conf/app.conf", 404, "", ""},  // out of the directory by name
      {"/index/%2e%2e/conf/app.conf", 404, "", ""},
      {"/index/help/..%2f..%2fconf/app.conf", 404, "", ""},
      {"/index/conf-link/app.conf", 404, "", ""},  // out of the directory through a link
      {"/indexapp.js", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = client().Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, c.body);
      EXPECT_EQ(answer->get_header_value("Content-Type"), c.contentType);
    } else {
      EXPECT_EQ(answer->body.find("appname"), std::string::npos);
    }
    expectCors(answer, c.path);
  }
  // A preflight request has no route of its own: 404, with the headers.
  auto preflight = client().Options("/service/addRemoteUrl");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 404);
  expectCors(preflight, "OPTIONS");

  // The request log goes where the log's console copy goes: with log_console = false, as here and
  // in the package, not to standard output (the journal) either.
  EXPECT_EQ(world_.agent().out().find("[HTTP]"), std::string::npos) << world_.agent().out();
}

TEST_F(SelfService, ListensOnLoopbackUnlessAnAddressIsConfigured) {
  startAgent();
  EXPECT_FALSE(answers("127.0.0.2")) << "reachable beyond 127.0.0.1";
  world_.stopAgent();

  writeAppConf("httpaddr = 127.0.0.2\n");
  world_.startAgent();
  ASSERT_TRUE(world_.waitFor([&] { return answers("127.0.0.2"); })) << world_.log();
  EXPECT_FALSE(answers());
  // The configured address is the page's own origin too.
  auto answer = client("127.0.0.2")
                    .Post("/service/addRemoteUrl", {{"Origin", "http://127.0.0.2:" + std::to_string(port_)}},
                          "urlPath=" + DeadAddress() + "/x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"status":"200"})");
}

TEST_F(SelfService, APortInUseIsReportedAndTheAgentRunsOn) {
  LocalServer other;
  // Takes the port before the agent starts. The fixture's startAgent() is not used, as it would
  // accept an answer from this server as the agent's.
  other.start(port_);
  world_.startAgent();
  const std::string expected = "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use";
  EXPECT_TRUE(world_.waitForLog(expected)) << world_.log();
  // Start-up goes on past the failed listen: the UDP listener is still reported and the process
  // stays up.
  EXPECT_TRUE(world_.waitForLog("Start Listen UDP on port"));
  EXPECT_TRUE(world_.agent().running());
}

}  // namespace
}  // namespace morva::test
