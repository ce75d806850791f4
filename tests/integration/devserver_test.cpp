// The reference management server as the agent's tests use it, over HTTP and HTTPS alike: scenario
// answers, files, the requests file, scenario changes while it runs, and a clean stop; file
// downloads with ranges and validators, the faults of "downloads" (cut, throttle, admission limit)
// and the transfers file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "support/agent_world.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/signature.hpp"

namespace morva::test {
namespace {

using nlohmann::json;

// The world's reference server, over HTTP and over HTTPS with a certificate from a CA of the test's
// own; its scenario is read afresh for every request, so a test sets it (world_.serve) after the start.
class DevServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (tls()) world_.serveOverTls(authority_.emplace(world_.root(), "reference").Issue("loopback", "IP:127.0.0.1"));
  }

  bool tls() const { return GetParam() == "https"; }

  // Returned by value, so a test can move a client of its own into a thread. authority_ may be
  // dereferenced here only because SetUp fills it under the same tls() condition.
  httplib::Client client() {
    httplib::Client cli(world_.serverAddress());
    if (tls()) cli.set_ca_cert_path(authority_->Certificate().c_str());
    // The agent sends addresses as they are; so does the test.
    cli.set_url_encode(false);
    return cli;
  }

  // The transfers line of the n-th file answer (from 1), once it is written. httplib finishes an
  // answer a moment after its client has it, and an answer on a new connection may finish first,
  // so the tests wait for each line before the next request.
  json transferLine(std::size_t n) const {
    // A failed EXPECT does not leave the function, so the size is tested again below. After a
    // timeout the caller gets a null value and its comparisons fail, where indexing would read
    // past the end.
    EXPECT_TRUE(world_.waitFor([&] { return world_.transfers().size() >= n; }));
    auto lines = world_.transfers();
    return lines.size() >= n ? lines[n - 1] : json();
  }

  AgentWorld world_;
  // Must stay below world_: members are initialised in the order they are declared, and this
  // initialiser reads world_.
  std::filesystem::path scenario_ = world_.scenarioDir();
  // Empty over HTTP; filled by SetUp over HTTPS.
  std::optional<TestAuthority> authority_;
};

// Each scheme is used as the suffix of its test names. gtest allows only letters, digits and
// underscores there, which a new scheme would have to keep to.
INSTANTIATE_TEST_SUITE_P(Schemes, DevServerTest, ::testing::Values("http", "https"),
                         [](const ::testing::TestParamInfo<std::string>& scheme) { return scheme.param; });

// A file's bytes that differ from position to position, so a body from the wrong offset shows.
std::string PatternedBytes(std::size_t size) {
  // The pattern repeats every 251 bytes, so two offsets look alike only when they differ by a
  // multiple of 251. Offset 100 starts with byte value 100 and offset 300 with 49, since 300 - 251
  // = 49.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// One GET as it arrived: the head, and whatever part of the body came before the answer ended, so
// that a cut connection shows how much it delivered.
struct Fetched {
  // Success only when the whole announced body arrived; a cut or a dropped connection leaves
  // another value here.
  httplib::Error error = httplib::Error::Unknown;
  httplib::Response head;
  // Filled piece by piece as the data comes. The copy in head is made before the body is read, so
  // tests look for the bytes here and not in head.body.
  std::string body;
};

// `keepGoing` is asked after each piece of the body; false drops the connection.
Fetched Fetch(
    httplib::Client& cli, const std::string& path, const httplib::Headers& headers = {},
    const std::function<bool()>& keepGoing = [] { return true; }) {
  Fetched out;
  // This form of Get calls the first function once the status and headers are in and the second
  // for each piece of the body. When the transfer fails, the result holds an error and no
  // response, which is why both functions store what they see in `out`.
  auto res = cli.Get(
      path.c_str(), headers,
      [&](const httplib::Response& head) {
        out.head = head;
        return true;
      },
      [&](const char* data, std::size_t size) {
        // The piece is stored before keepGoing is asked, so the piece on which a test lets go is
        // still part of the body.
        out.body.append(data, size);
        return keepGoing();
      });
  out.error = res.error();
  return out;
}

// Walks through the ways a scenario can describe an answer. A plain value is the JSON body of a
// 200; an object with "status" sets the HTTP status itself, with "body" for raw text or "json" for
// a value. That is why terminalInfo with "code" 500 is still answered 200, while influxDbAddress
// comes back as a 502.
TEST_P(DevServerTest, AnswersEachRouteFromTheScenarioOrItsDefault) {
  const json packages = {{"pkg", {{"name", "pkg"}, {"version", "1.2.10"}, {"downloadPath", "/dl/pkg_b1.tar.gz"}}}};
  // "apiContext" replaces the /api prefix, so the usual list address under /api is a 404 below. In
  // dictItems a null is an answer, the JSON text null, whereas an item that is not named at all is
  // a 404.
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

  struct Case {
    std::string method, path;
    int status;
    // An empty string in either of these means the case does not check it, not that the header or
    // the body has to be empty.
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
    // The last arm takes whatever is neither GET nor PUT, which in this table is the one POST. It
    // asks for a known route with the wrong method and so expects 405, not 404.
    auto res = c.method == "GET"   ? cli.Get(c.path.c_str())
               : c.method == "PUT" ? cli.Put(c.path.c_str(), "{}", "application/json;charset=utf-8")
                                   : cli.Post(c.path.c_str(), "{}", "application/json;charset=utf-8");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    // httplib does not follow redirects unless told to, so the test sees the 302 itself and can
    // compare its target.
    if (c.status == 302) {
      EXPECT_EQ(res->get_header_value("Location"), "/elsewhere");
    }
  }
}

// The tag is taken from a first plain request and then offered back in several spellings. A 304
// must carry the tag but no body, a 200 both.
TEST_P(DevServerTest, TheListCarriesAnETagOfItsBodyAndAnUnchangedOneIsAnswered304) {
  const std::string path = "/api/patch/software/getSoftWareVersion?frawork=x86-deb&version=3.1.0";
  world_.serve({{"distributionList", {{"pkg", {{"name", "pkg"}, {"version", "1"}}}}}});
  auto cli = client();
  auto first = cli.Get(path.c_str());
  ASSERT_TRUE(first);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_TRUE(std::regex_match(etag, std::regex(R"("[0-9a-f]{32}")"))) << etag;

  // If-None-Match is compared weakly: the W/ prefix makes no difference, one fitting tag in a list
  // is enough, and * fits any list. Only a header without the current tag brings the body again.
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {{etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304}, {"\"other\"", 200}};
  for (const auto& c : cases) {
    auto res = cli.Get(path.c_str(), {{"If-None-Match", c.ifNoneMatch}});
    ASSERT_TRUE(res) << c.ifNoneMatch;
    EXPECT_EQ(res->status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(res->get_header_value("ETag"), etag) << c.ifNoneMatch;
    // Checks both directions at once: the body is empty for each 304 and not empty for the 200.
    EXPECT_EQ(res->body.empty(), c.status == 304) << c.ifNoneMatch;
  }

  // Another list is another tag; without "listETag" the answer carries none and is always whole.
  world_.serve({{"distributionList", json::object()}});
  auto changed = cli.Get(path.c_str(), {{"If-None-Match", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  // With tags switched off even *, which matched above, must not lead to a 304.
  world_.serve({{"distributionList", json::object()}, {"listETag", false}});
  auto plain = cli.Get(path.c_str(), {{"If-None-Match", "*"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("ETag"));
}

TEST_P(DevServerTest, ServesFilesOnlyFromTheFilesDirectory) {
  // The length is given because the bytes contain a zero. Built from the literal alone the string
  // would end after "PK", and the comparison would no longer show that binary content survives.
  const std::string package("PK\0\x01\xff binary", 12);
  WriteFile(scenario_ / "files/dl/agent_build7.tar.gz", package);
  WriteFile(scenario_ / "secret.txt", "outside");
  // The link lies inside the files directory while its target lies outside, so a check of the
  // requested path's text alone would let it through.
  std::filesystem::create_symlink(scenario_ / "secret.txt", scenario_ / "files/link.txt");
  auto cli = client();

  auto res = cli.Get("/dl/agent_build7.tar.gz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, package);

  // Besides a missing file these are a directory, the root, climbs out of the directory written
  // plainly and percent-encoded, and the link. The encoded one reaches the server as written
  // because client() turns off httplib's own encoding.
  for (const char* path : {"/dl/missing.sh", "/dl", "/", "/../secret.txt", "/dl/../../secret.txt",
                           "/dl/%2e%2e/%2e%2e/secret.txt", "/link.txt"}) {
    SCOPED_TRACE(path);
    auto missing = cli.Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("<title>404 Not Found</title>"), std::string::npos);
    // "outside" is the content of secret.txt and occurs in none of the paths, so finding it would
    // mean the file itself was sent.
    EXPECT_EQ(missing->body.find("outside"), std::string::npos);
  }
}

TEST_P(DevServerTest, RecordsEveryRequestRawWhileRunning) {
  auto& server = world_.server();
  auto cli = client();
  // Holds an empty parameter and unescaped colons on purpose: the record and the output line must
  // repeat the query as sent, neither parsed nor encoded anew.
  const std::string query = "frawork=x86-deb&version=3.1.0&uniqueId=&mac=aa:bb:cc:dd:ee:ff&ClientType=1";
  ASSERT_TRUE(cli.Get(("/api/patch/software/getSoftWareVersion?" + query).c_str()));
  const std::string report = R"({"result":1,"sName":"pkg <&>"})";
  ASSERT_TRUE(cli.Put("/api/patch/software/declareInfo", report, "application/json;charset=utf-8"));
  ASSERT_TRUE(cli.Get("/nowhere/file.bin"));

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
  // httplib's server adds REMOTE_ADDR to the headers of a request by itself. The client never sent
  // it, so the record must leave it out.
  EXPECT_FALSE(lines[1]["headers"].contains("REMOTE_ADDR"));
  EXPECT_EQ(lines[2]["path"], "/nowhere/file.bin");

  // The server is stopped before its output is read, so the four lines counted below are all it
  // will write: one for the start and one for each request.
  EXPECT_EQ(server.Stop(), 0);
  auto out = Lines(server.Output());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], server.BaseUrl().insert(0, "listening on "));
  // The question mark and the query are part of the line only when the request had a query; the
  // two lines after this one have neither.
  EXPECT_EQ(out[1], "GET /api/patch/software/getSoftWareVersion?" + query + " -> 200");
  EXPECT_EQ(out[2], "PUT /api/patch/software/declareInfo -> 200");
  EXPECT_EQ(out[3], "GET /nowhere/file.bin -> 404");
}

TEST_P(DevServerTest, PicksUpAChangedScenarioWithoutRestart) {
  world_.serve({{"influxDbAddress", {{"influxdb", "10.0.0.1:8089"}}}});
  auto cli = client();
  auto before = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, R"({"influxdb":"10.0.0.1:8089"})");

  world_.serve({{"influxDbAddress", {{"influxdb", "10.0.0.2:8089"}}}});
  auto after = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"influxdb":"10.0.0.2:8089"})");

  // A scenario that does not parse is answered with a 500 naming the file. The server neither
  // falls back on the last good scenario nor exits, so a mistake in a test's scenario shows in the
  // very next answer.
  WriteFile(scenario_ / "scenario.json", "{broken");
  auto broken = cli.Get("/api/patch/software/getInfluxdb");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_NE(broken->body.find("scenario.json"), std::string::npos);
}

// A slow answer must not keep the server from stopping: the agent's tests stop it mid-request.
TEST_P(DevServerTest, StopsCleanlyWhileASlowAnswerIsPending) {
  // Ten minutes, far longer than the test may take, so the request is certain to be still waiting
  // when the server is stopped.
  world_.serve({{"distributionList", {{"delayMs", 600000}, {"json", json::object()}}}});
  auto& server = world_.server();
  // The thread is joined when it goes out of scope, so the test ends only after the client's Get
  // has returned. The stop below has to end that connection too, not just the process's own
  // waiting.
  std::jthread request([cli = client()]() mutable { cli.Get("/api/patch/software/getSoftWareVersion"); });
  // The request is recorded before its delay begins. Without this wait the stop could come before
  // the request had arrived, and the test would prove nothing.
  ASSERT_TRUE(world_.waitForRequest("/api/patch/software/getSoftWareVersion"));
  EXPECT_EQ(server.Stop(), 0);
}

// First learns the file's validators from a HEAD request, then sends each combination of Range and
// If-Range and compares the head, the body and the transfers line. A Range the server does not
// take is ignored and answered with the whole file, while one that starts past the end is a 416.
TEST_P(DevServerTest, SendsFileRangesAndHonoursIfRange) {
  const std::string content = PatternedBytes(1000);
  world_.serveFile("/dl/pkg.tar.gz", content);
  auto cli = client();

  auto head = cli.Head("/dl/pkg.tar.gz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  const std::string etag = head->get_header_value("ETag");
  const std::string lastModified = head->get_header_value("Last-Modified");
  // The first part of the tag is the file's size in hexadecimal: 1000 is 3e8.
  EXPECT_TRUE(std::regex_match(etag, std::regex(R"("3e8-[0-9a-f]+")"))) << etag;
  EXPECT_TRUE(
      std::regex_match(lastModified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << lastModified;

  // offset and length are the part of the file expected in the answer. "bytes=990-5000" is clipped
  // to the last byte, 999, and so gives offset 990 and length 10. An empty contentRange means the
  // header must be absent. If-Range demands an exact match, so another tag, a weak form of the
  // right one or another date brings the whole file.
  struct Case {
    std::string range, ifRange;
    int status;
    std::size_t offset, length;
    std::string contentRange;
  } cases[] = {
      {"", "", 200, 0, 1000, ""},
      {"bytes=100-", "", 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=100-199", "", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=990-5000", "", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=999-999", "", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=1000-", "", 416, 1000, 0, "bytes */1000"},
      {"bytes=100-", etag, 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=100-", lastModified, 206, 100, 900, "bytes 100-999/1000"},
      {"bytes=100-", "\"3e8-0\"", 200, 0, 1000, ""},
      {"bytes=100-", "W/" + etag, 200, 0, 1000, ""},
      {"bytes=100-", "Sun, 06 Nov 1994 08:49:37 GMT", 200, 0, 1000, ""},
      // Headers httplib cannot parse itself, and ones it can but this server does not take.
      {"bytes=abc", "", 200, 0, 1000, ""},
      {"bytes=5-2", "", 200, 0, 1000, ""},
      {"items=0-5", "", 200, 0, 1000, ""},
      {"bytes=0-1,5-9", "", 200, 0, 1000, ""},
      {"bytes=-5", "", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.ifRange);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    if (!c.ifRange.empty()) headers.emplace("If-Range", c.ifRange);
    auto got = Fetch(cli, "/dl/pkg.tar.gz", headers);
    ASSERT_EQ(got.error, httplib::Error::Success);
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(got.head.get_header_value("Content-Range"), c.contentRange);
    EXPECT_EQ(got.head.get_header_value("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(got.head.get_header_value("ETag"), etag);
    // substr throws when its start lies beyond the end, but a start equal to the size is allowed
    // and gives an empty string. The 416 case uses just that, with offset 1000 and length 0.
    EXPECT_EQ(got.body, content.substr(std::min(c.offset, content.size()), c.length));

    // The position in the table plus one is the number of the transfers line. This holds because
    // each case makes one file answer, and the HEAD request above must not have left a line.
    auto line = transferLine(&c - cases + 1);
    EXPECT_EQ(line["path"], "/dl/pkg.tar.gz");
    EXPECT_EQ(line["status"], c.status);
    EXPECT_EQ(line["offset"], c.offset);
    EXPECT_EQ(line["bytes"], c.length);
    EXPECT_EQ(line["cut"], false);
    EXPECT_EQ(line["remote"], "127.0.0.1");
  }
}

// Plain and range downloads share one count, so the 2nd, 4th and 6th are due for a cut. The limit
// of 300 counts the bytes of the answer, not the position in the file: the 4th starts at 500 and
// stops before 800.
TEST_P(DevServerTest, CutsEveryKthDownloadAfterItsBytes) {
  const std::string content = PatternedBytes(1000);
  world_.serveFile("/dl/pkg.tar.gz", content);
  world_.serve({{"downloads", {{"cutAfterBytes", 300}, {"cutEvery", 2}}}});
  auto cli = client();

  struct Case {
    std::string range;
    std::size_t offset, length;
    bool cut;
  } cases[] = {
      {"", 0, 1000, false},
      {"", 0, 1000, true},
      {"", 0, 1000, false},
      {"bytes=500-", 500, 500, true},
      {"bytes=800-", 800, 200, false},
      {"bytes=900-", 900, 100, false},  // the 6th is due for a cut but ends before 300 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto got = Fetch(cli, "/dl/pkg.tar.gz", headers);
    // Even a cut answer announces its full length. That is how the client can tell the early end
    // of the connection from a complete body.
    EXPECT_EQ(got.head.get_header_value("Content-Length"), std::to_string(c.length));
    if (c.cut) {
      EXPECT_NE(got.error, httplib::Error::Success);
      EXPECT_EQ(got.body, content.substr(c.offset, 300));
    } else {
      EXPECT_EQ(got.error, httplib::Error::Success);
      EXPECT_EQ(got.body, content.substr(c.offset, c.length));
    }

    auto line = transferLine(&c - cases + 1);
    EXPECT_EQ(line["cut"], c.cut);
    EXPECT_EQ(line["offset"], c.offset);
    EXPECT_EQ(line["bytes"], c.cut ? 300 : c.length);
  }
}

// A throttled download still arrives whole and right; a stop does not wait for a slow one.
TEST_P(DevServerTest, ThrottledDownloadsArriveWholeAndDoNotHoldUpAStop) {
  // The range below leaves 39000 bytes, which at 100000 bytes a second take about 0.4 seconds:
  // long enough to be sent in throttled pieces, short enough for a test.
  const std::string content = PatternedBytes(40000);
  world_.serveFile("/dl/pkg.tar.gz", content);
  world_.serve({{"downloads", {{"bytesPerSecond", 100000}}}});
  auto cli = client();

  auto got = Fetch(cli, "/dl/pkg.tar.gz", {{"Range", "bytes=1000-"}});
  ASSERT_EQ(got.error, httplib::Error::Success);
  EXPECT_EQ(got.head.status, 206);
  EXPECT_EQ(got.body, content.substr(1000));
  EXPECT_EQ(transferLine(1)["bytes"], 39000);
  EXPECT_EQ(transferLine(1)["cut"], false);

  // At 10 bytes a second the 40000 bytes would need more than an hour, so the download cannot end
  // by itself before the stop.
  world_.serve({{"downloads", {{"bytesPerSecond", 10}}}});
  std::latch started(1);
  std::jthread slow([&, cli = client()]() mutable {
    bool first = true;
    Fetch(cli, "/dl/pkg.tar.gz", {}, [&] {
      // exchange gives true for the first piece only. The latch starts at one, and counting it
      // down again for later pieces would be undefined behaviour.
      if (std::exchange(first, false)) started.count_down();
      return true;
    });
  });
  // The first piece has arrived, so the stop hits a download in the middle of its body and not one
  // still being set up.
  started.wait();
  EXPECT_EQ(world_.server().Stop(), 0);
}

TEST_P(DevServerTest, RefusesDownloadsBeyondTheLimitWithRetryAfter) {
  world_.serveFile("/dl/pkg.tar.gz", PatternedBytes(100000));
  // "maxConcurrent" is the number of places and "retryAfter" the value of the header sent with a
  // refusal. The slow rate keeps the two places taken while the third request is made.
  world_.serve({{"downloads", {{"maxConcurrent", 2}, {"retryAfter", 7}, {"bytesPerSecond", 1000}}}});

  // Two downloads that would take minutes, each holding its place until the test lets go.
  std::atomic<bool> letGo = false;
  std::latch bothStarted(2);
  std::vector<std::jthread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&, cli = client()]() mutable {
      bool first = true;
      Fetch(cli, "/dl/pkg.tar.gz", {}, [&] {
        if (std::exchange(first, false)) bothStarted.count_down();
        // Asked again for each piece. Once letGo is set, the next piece returns false, which makes
        // httplib drop the connection from the client's side.
        return !letGo;
      });
    });
  }
  bothStarted.wait();

  auto cli = client();
  auto refused = cli.Get("/dl/pkg.tar.gz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "7");
  EXPECT_FALSE(refused->body.empty());

  // The order matters: clear() joins both threads, and they end early only if letGo is already
  // set. The other way round the test would sit through both downloads.
  letGo = true;
  slow.clear();
  // The server sees each client gone at its next piece; then a download is let in again.
  ASSERT_TRUE(world_.waitFor([&] {
    // Ten bytes are soon sent, so a successful try does not hold a place for long. Its status is
    // 206, which keeps it out of the whole answers picked out below.
    auto res = cli.Get("/dl/pkg.tar.gz", {{"Range", "bytes=0-9"}});
    return res && res->status == 206;
  }));
  // A place is free as soon as one of the two is gone; the other's line may come a moment later.
  auto wholeAnswers = [&] {
    auto lines = world_.transfers();
    std::erase_if(lines, [](const json& line) { return line["status"] != 200; });
    return lines;
  };
  ASSERT_TRUE(world_.waitFor([&] { return wholeAnswers().size() >= 2; })) << world_.transfers().size();
  // Refusals while the two were letting go add 503 lines of their own; the first is the one above.
  auto lines = world_.transfers();
  ASSERT_FALSE(lines.empty());
  // A transfers line is written when its answer ends. The two slow downloads were still running
  // when the third was refused, so the refusal comes first although it was asked for last.
  EXPECT_EQ(lines[0]["status"], 503);
  EXPECT_EQ(lines[0]["bytes"], refused->body.size());
  lines = wholeAnswers();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // The client left before the end, so fewer bytes went out than the file has. "cut" stays false
    // all the same: it marks only the cuts the scenario's rules ask for, not a client that goes
    // away.
    EXPECT_LT(line["bytes"], 100000);
    EXPECT_EQ(line["cut"], false);
  }
}

// Fault rules are checked like the rest of the scenario, and touch file downloads only: the JSON
// routes and a route over a file are answered as written, whole even when a range is asked for.
TEST_P(DevServerTest, DownloadRulesAreCheckedAndTouchOnlyFiles) {
  world_.serveFile("/dl/pkg.tar.gz", "package");
  auto cli = client();
  // In turn: not an object, a zero where at least one is needed, a negative number, a fraction,
  // and a name that is not a rule.
  for (const json& bad : {json("fast"), json{{"cutEvery", 0}}, json{{"maxConcurrent", -1}},
                          json{{"bytesPerSecond", 1.5}}, json{{"cutAfter", 10}}}) {
    SCOPED_TRACE(bad.dump());
    world_.serve({{"downloads", bad}});
    auto res = cli.Get("/dl/pkg.tar.gz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The closing quote is left out of the text searched for, so it fits a message that names
    // "downloads" alone as well as one that goes on to a member of it.
    EXPECT_NE(res->body.find("\"downloads"), std::string::npos) << res->body;
  }

  // The strictest rules there are: no download is let in, and one that was would be cut before its
  // first byte. If they touched the list or the route, neither could be answered whole; the file
  // at the end shows that they are in force.
  world_.serve({{"downloads", {{"maxConcurrent", 0}, {"cutAfterBytes", 0}}},
                {"distributionList", {{"pkg", {{"name", "pkg"}}}}},
                {"routes", {{"GET /dl/routed.bin", {{"body", "0123456789"}}}}}});
  auto list = cli.Get("/api/patch/software/getSoftWareVersion");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, R"({"pkg":{"name":"pkg"}})");
  auto routed = cli.Get("/dl/routed.bin", {{"Range", "bytes=2-"}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  EXPECT_EQ(routed->body, "0123456789");
  auto file = cli.Get("/dl/pkg.tar.gz");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 503);
}

TEST_P(DevServerTest, RecordsTheTimeAndTheClientOfEachRequest) {
  // Seconds since the epoch with a fraction, the form in which "time" is recorded. Test and server
  // run on one machine, so their readings of the system clock can be compared.
  auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double before = seconds();
  auto cli = client();
  ASSERT_TRUE(cli.Get("/api/patch/software/getSoftWareVersion"));
  ASSERT_TRUE(cli.Put("/api/patch/software/declareInfo", "{}", "application/json"));
  const double after = seconds();

  auto lines = world_.requests();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_TRUE(line["time"].is_number());
    // The record keeps milliseconds, so it may stand up to one below the clock read before.
    EXPECT_GE(line["time"].get<double>(), before - 0.001);
    EXPECT_LE(line["time"].get<double>(), after);
    EXPECT_EQ(line["remote"], "127.0.0.1");
  }
  EXPECT_LE(lines[0]["time"].get<double>(), lines[1]["time"].get<double>());
}

// HTTPS wants a certificate and its key that load; a client that does not speak TLS gets nothing, and
// nothing is recorded of it.
TEST(DevServerTls, StartsOnlyWithACertificateAndItsKeyAndAnswersOnlyTls) {
  TempDir dir;
  std::filesystem::create_directories(dir / "scenario");
  TestAuthority authority(dir.path(), "reference");
  const auto issued = authority.Issue("loopback", "IP:127.0.0.1");
  // A valid key that belongs to another certificate. It shows below that the server compares the
  // pair and does not just check that each file can be read.
  const auto other = authority.Issue("other", "IP:127.0.0.1");
  auto run = [&](std::vector<std::string> tls) {
    std::vector<std::string> argv = Launched({MORVA_DEVSERVER, "--scenario", (dir / "scenario").string()});
    argv.insert(argv.end(), tls.begin(), tls.end());
    return RunProcess(argv, dir.path(), kPatience);
  };
  // Half a pair is a mistake in the command line and ends with status 2. Files that are missing or
  // do not fit together are found on loading and end with status 1.
  auto halfGiven = run({"--tls-cert", issued.cert.string()});
  EXPECT_EQ(halfGiven.exitStatus, 2);
  EXPECT_NE(halfGiven.err.find("--tls-cert and --tls-key go together"), std::string::npos) << halfGiven.err;
  for (const auto& key : {dir / "missing-key.pem", other.key}) {
    auto refused = run({"--tls-cert", issued.cert.string(), "--tls-key", key.string()});
    EXPECT_EQ(refused.exitStatus, 1) << key;
    EXPECT_NE(refused.err.find("cannot load the certificate"), std::string::npos) << refused.err;
  }

  DevServerProcess server({.binary = MORVA_DEVSERVER,
                           .scenarioDir = dir / "scenario",
                           .requestsFile = dir / "requests.jsonl",
                           .transfersFile = {},
                           .tlsCert = issued.cert,
                           .tlsKey = issued.key,
                           .signKeyFile = {}});
  httplib::Client plain("127.0.0.1", server.Port());
  EXPECT_FALSE(plain.Get("/api/patch/software/getSoftWareVersion"));
  EXPECT_EQ(server.Stop(), 0);
  // The one line is the announcement of the address. A request that had got through would have
  // added a second.
  EXPECT_EQ(Lines(server.Output()).size(), 1u) << server.Output();
  // Both outcomes mean that nothing was recorded: the file was never made, or it was made and
  // stayed empty.
  EXPECT_TRUE(!std::filesystem::exists(dir / "requests.jsonl") || ReadFile(dir / "requests.jsonl").empty());
}

TEST(DevServerSigning, TheRecordsOfTheListAreSignedFromTheFilesItServes) {
  TempDir keys;
  // The first command makes the private key k, the second derives the public key from it, so they
  // must run in this order. Both use bare file names, which land in the directory given to
  // RunProcess.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"genpkey", "-algorithm", "ed25519", "-out", "k"},
        std::vector<std::string>{"pkey", "-in", "k", "-pubout", "-out", "k.pub"}}) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    ASSERT_EQ(RunProcess(arguments, keys.path(), std::chrono::seconds(60)).exitStatus, 0);
  }
  const std::string package = "the package", script = "#!/bin/sh\n";
  const json record = {{"name", "p"},
                       {"version", "1.0"},
                       {"downloadPath", "/dl/p.tar.gz"},
                       {"installShellPath", "/dl/p.sh"},
                       {"postInstall", "touch x"},
                       {"notAfter", "2030-01-01T00:00:00Z"}};
  const auto distributionKeys = utils::DistributionKeys::FromPem(ReadFile(keys / "k.pub"));
  auto sha256Of = [](const std::string& bytes) {
    utils::Sha256 digest;
    digest.Update(bytes);
    return digest.Hex();
  };
  // An absent signature counts as one that does not verify. The check must come first, because []
  // on a const object may not be used with a name it does not have.
  auto verifies = [&](const json& r, const char* member, const std::string& statement) {
    return r.contains(member) && utils::Verify(distributionKeys, statement, r[member].get<std::string>()).has_value();
  };
  // The record statement names the platform of the list request.
  auto recordStatement = [&](const std::string& frawork) {
    return utils::RecordStatement({.name = "p",
                                   .version = "1.0",
                                   .frawork = frawork,
                                   .downloadPath = "/dl/p.tar.gz",
                                   .fileSha256 = sha256Of(package),
                                   .fileSize = package.size(),
                                   .installShellPath = "/dl/p.sh",
                                   .scriptSha256 = sha256Of(script),
                                   .scriptSize = script.size(),
                                   .postInstall = "touch x",
                                   .notAfter = "2030-01-01T00:00:00Z"})
        .value();
  };
  const std::string fileStatement = utils::PackageStatement("p", "1.0", "/dl/p.tar.gz", sha256Of(package)).value();
  const std::string scriptStatement = utils::PackageStatement("p", "1.0", "/dl/p.sh", sha256Of(script)).value();
  const std::string postStatement = utils::PostInstallStatement("p", "1.0", "touch x").value();

  // The record signature is expected in both rounds and the three older ones only with signV1. The
  // key and the flag are set when a world is built, so each round has its own.
  for (const bool signV1 : {false, true}) {
    SCOPED_TRACE(signV1 ? "--sign-v1" : "record signatures only");
    AgentWorld world(AgentWorldOptions{.signKey = keys / "k", .signV1 = signV1});
    world.serveFile("/dl/p.tar.gz", package);
    world.serveFile("/dl/p.sh", script);
    // The server completes a record but respects what is written in it: a member that is already
    // there stays as it is, and one set to null is left out of the answer.
    json kept = record, dropped = record;
    kept["recordsig"] = "as written";
    dropped["filesize"] = nullptr;
    world.serve({{"distributionList", {{"json", {{"a", record}, {"b", kept}, {"c", dropped}}}, {"status", 200}}}});

    httplib::Client cli("127.0.0.1", world.server().Port());
    auto res = cli.Get("/api/patch/software/getSoftWareVersion?frawork=arm-rpm&uniqueId=x");
    ASSERT_TRUE(res);
    const json list = json::parse(res->body);
    const json& a = list["a"];
    EXPECT_EQ(a["filesha256"], sha256Of(package));
    EXPECT_EQ(a["scriptsha256"], sha256Of(script));
    EXPECT_EQ(a["filesize"], package.size());
    EXPECT_EQ(a["scriptsize"], script.size());
    // The same signature is tried against two statements that differ only in the platform. It must
    // fit the one named in this request, so a signature made for one platform cannot pass for
    // another.
    EXPECT_TRUE(verifies(a, "recordsig", recordStatement("arm-rpm")));
    EXPECT_FALSE(verifies(a, "recordsig", recordStatement("x86-deb")));
    EXPECT_EQ(list["b"]["recordsig"], "as written");
    EXPECT_FALSE(list["c"].contains("filesize"));
    EXPECT_TRUE(verifies(list["c"], "recordsig", recordStatement("arm-rpm")))
        << "signed over the file's own size, whatever the record says";
    // Compared with signV1 and not simply expected to be true: without the flag these signatures
    // must not verify, which covers their being absent.
    EXPECT_EQ(verifies(a, "filesig", fileStatement), signV1);
    EXPECT_EQ(verifies(a, "scriptsig", scriptStatement), signV1);
    EXPECT_EQ(verifies(a, "postsig", postStatement), signV1);
  }
}

TEST(DevServerSigning, AKeyThatCannotSignStopsTheServerAtStart) {
  TempDir dir;
  WriteFile(dir / "scenario/scenario.json", "{}");
  // A well-formed frame of the wrong kind: it announces a public key, and signing needs a private
  // one. The scenario beside it is valid, so the key is the only reason left for the server to
  // give up.
  WriteFile(dir / "not-a-key", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
  auto run = RunProcess(Launched({MORVA_DEVSERVER, "--scenario", (dir / "scenario").string(), "--sign-key",
                                  (dir / "not-a-key").string()}),
                        dir.path(), std::chrono::seconds(30));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("not-a-key: no private key in the text"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morva::test
