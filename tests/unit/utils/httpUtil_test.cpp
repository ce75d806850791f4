#include "utils/httpUtil.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/http_fixture.hpp"
#include "support/put_capture.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_certificates.hpp"

namespace morva::utils {
namespace {

using morva::test::DeadPort;
using morva::test::HttpFixture;
using morva::test::LocalServer;
using morva::test::TempDir;
using namespace std::chrono_literals;

class HttpUtilTest : public HttpFixture {
 protected:
  // GET /json answers {"ok":true}, PUT /json answers "put".
  void serveJsonAndPut() {
    server_.routes().Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    server_.routes().Put("/json",
                         [](const httplib::Request&, httplib::Response& res) { res.set_content("put", "text/plain"); });
    server_.start();
  }
};

// The body alone decides: an object gives a map even with status 500 or 404, and anything else
// gives nullopt even with 200. Neither outcome counts as an error, so the log stays empty.
TEST_F(HttpUtilTest, GetHttpGivesOnlyJsonObjectsWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<JsonMap> expected;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"x"})", JsonMap{{"error", "x"}}},
      {200, "{}", JsonMap{}},
      {404, R"({"a":[1,true,null]})", JsonMap{{"a", Json::array({1.0, true, nullptr})}}},
      {200, "[]", std::nullopt},
      {200, "null", std::nullopt},
      {200, "", std::nullopt},
      {200, "\"text\"", std::nullopt},
      {404, "<html>not found</html>", std::nullopt},
      {200, R"({"a":)", std::nullopt},
  };
  // The handler reads this index by reference to know which case to serve. The loop below must
  // count with this same variable, since a new one would leave the handler on case 0.
  std::size_t current = 0;
  server_.routes().Get("/json", [&](const httplib::Request&, httplib::Response& res) {
    res.status = cases[current].status;
    res.set_content(cases[current].body, "application/json");
  });
  server_.start();

  for (current = 0; current < cases.size(); ++current) {
    SCOPED_TRACE(cases[current].body);
    EXPECT_EQ(GetHttp(server_.url("/json")), cases[current].expected);
  }
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

// A completed exchange is a success for PutJson whatever its status, so the caller receives the
// body of the 500 answer as the value and nothing is logged as an error.
TEST_F(HttpUtilTest, PutJsonReturnsAnErrorPageAsTheAnswer) {
  server_.routes().Put("/report", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"x"})", "application/json");
  });
  server_.start();

  auto answer = PutJson(server_.url("/report"), JsonMap{{"code", 1.0}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, R"({"error":"x"})");
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(HttpUtilTest, PutJsonSendsCompactSortedJsonWithItsContentTypeAndLogsTheAnswer) {
  test::PutCapture report(server_.routes(), "/report", "stored", "text/plain");
  server_.start();

  // The keys are out of order and one text holds <, & and >, so the expected body shows sorting,
  // escaping and the short form of whole numbers, where 1.0 is written as 1.
  const JsonMap body{{"zeta", 1.5}, {"alpha", "<a&b>"}, {"mid", Json::array({1.0, "x"})}};
  ASSERT_TRUE(PutJson(server_.url("/report"), body).has_value());
  // "https" in the query sends it through the secure variant, over plain HTTP here.
  ASSERT_TRUE(PutJson(server_.url("/report?to=https"), body).has_value());

  const std::string compact = R"({"alpha":"\u003ca\u0026b\u003e","mid":[1,"x"],"zeta":1.5})";
  const auto received = report.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.contentType, "application/json;charset=utf-8");
    EXPECT_EQ(request.body, compact);
  }
  // The two prefixes differ by variant, which proves that the query really sent the second request
  // down the other path.
  EXPECT_EQ(log_.messages("DEBUG"),
            (std::vector<std::string>{"PutJson response body:stored", "putHttpsJson response body:stored"}));
}

TEST_F(HttpUtilTest, PutJsonAtInfoLevelWritesNothingOnSuccess) {
  test::LogCapture atInfo([](log::LogSettings& s) { s.LogLevel = "info"; });
  server_.routes().Put("/report",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_.start();
  ASSERT_TRUE(PutJson(server_.url("/report"), JsonMap{}).has_value());
  log::Info("marker");  // so that the file exists
  // The answer that is logged at debug level must be dropped here, and the exact INFO list below
  // shows that a successful put adds nothing of its own at that level either.
  EXPECT_TRUE(atInfo.messages("DEBUG").empty());
  EXPECT_EQ(atInfo.messages("INFO"), std::vector<std::string>{"marker"});
}

TEST_F(HttpUtilTest, ABlankInTheAddressTravelsAsPercentTwenty) {
  std::string target;
  server_.routes().Get("/q", [&](const httplib::Request& req, httplib::Response& res) {
    // The target is the request line's text before any decoding, so the escapes can be seen as
    // they were sent.
    target = req.target;
    res.set_content("{}", "application/json");
  });
  server_.start();
  // Only the blanks change; the ?, = and & that separate the query's parts must arrive untouched.
  EXPECT_TRUE(GetHttp(server_.url("/q?hostName=To Be Filled&x=1")));
  EXPECT_EQ(target, "/q?hostName=To%20Be%20Filled&x=1");
}

TEST_F(HttpUtilTest, RedirectsAreFollowed) {
  server_.routes().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  server_.routes().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"moved":true})", "application/json");
  });
  server_.start();
  EXPECT_EQ(GetHttp(server_.url("/old")), (JsonMap{{"moved", true}}));
  // The query plays no part in matching the route, so the same handler serves the secure variant.
  EXPECT_EQ(GetHttp(server_.url("/old?https")), (JsonMap{{"moved", true}}));
}

TEST_F(HttpUtilTest, ServerDownLogsOneErrorWithTheFailureText) {
  const int port = DeadPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";

  EXPECT_EQ(GetHttp(url), std::nullopt);
  auto getErrors = log_.messages("ERROR");
  ASSERT_EQ(getErrors.size(), 1u);
  // Only the start of the failure text is compared; what follows the port is left open.
  const std::string refused = "Failed to connect to 127.0.0.1 port " + std::to_string(port);
  EXPECT_TRUE(getErrors[0].starts_with(refused)) << getErrors[0];

  auto put = PutJson(url, JsonMap{{"a", 1.0}});
  ASSERT_FALSE(put.has_value());
  auto errors = log_.messages("ERROR");
  // The GET's entry is still in the log, so the put's own entry is the second one, and it must
  // equal the error the caller received.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], put.error());
  EXPECT_TRUE(errors[1].starts_with(refused)) << errors[1];

  // The secure variant fails the same way.
  EXPECT_EQ(GetHttp(url + "?to=https"), std::nullopt);
  EXPECT_FALSE(putHttpsJson(url, JsonMap{}).has_value());
  // Four failed calls give one entry each: two from the plain variant and two from the secure one.
  EXPECT_EQ(log_.messages("ERROR").size(), 4u);
}

// One address has no scheme and the other a scheme that is not HTTP. The server is not started,
// and each call still has to fail and log once.
TEST_F(HttpUtilTest, UnusableAddressIsAFailure) {
  EXPECT_EQ(GetHttp("no scheme at all"), std::nullopt);
  EXPECT_FALSE(PutJson("ftp://127.0.0.1/x", JsonMap{}).has_value());
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);
}

TEST_F(HttpUtilTest, PlainVariantUsesTheEnvironmentProxyAndSecureVariantNever) {
  serveJsonAndPut();
  const test::ScopedEnvironmentVariable deadProxy("http_proxy", "http://127.0.0.1:" + std::to_string(DeadPort()));

  EXPECT_EQ(GetHttp(server_.url("/json")), std::nullopt);
  EXPECT_FALSE(PutJson(server_.url("/json"), JsonMap{}).has_value());
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);

  EXPECT_EQ(GetHttp(server_.url("/json?to=https")), (JsonMap{{"ok", true}}));
  EXPECT_EQ(PutJson(server_.url("/json?to=https"), JsonMap{}), "put");
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);
}

TEST_F(HttpUtilTest, SecureVariantTakesTheEnvironmentProxyOnlyWhenTurnedOn) {
  serveJsonAndPut();
  const test::ScopedEnvironmentVariable deadProxy("http_proxy", "http://127.0.0.1:" + std::to_string(DeadPort()));

  state_.secureViaProxy(true);
  EXPECT_EQ(GetHttp(server_.url("/json?to=https")), std::nullopt);
  EXPECT_FALSE(PutJson(server_.url("/json?to=https"), JsonMap{}).has_value());
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);

  state_.secureViaProxy(false);
  EXPECT_EQ(GetHttp(server_.url("/json?to=https")), (JsonMap{{"ok", true}}));
  EXPECT_EQ(PutJson(server_.url("/json?to=https"), JsonMap{}), "put");
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);
}

TEST_F(HttpUtilTest, PlainVariantKeepsItsConnectionSecureVariantMakesOneEachTime) {
  // The server reports the client's source port. Two requests with the same port came over one
  // connection, and different ports mean separate connections.
  server_.routes().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"port":)" + std::to_string(req.remote_port) + "}", "application/json");
  });
  server_.start();
  // value() throws when there is no answer, so a failed request cannot pass as an equal or a
  // different port.
  auto port = [&](const std::string& url) { return GetHttp(url).value().at("port").get<double>(); };

  EXPECT_EQ(port(server_.url("/port")), port(server_.url("/port")));
  EXPECT_NE(port(server_.url("/port?https")), port(server_.url("/port?https")));
}

// Six threads send 15 requests each, 90 in all, and every number is asked for once: thread 2 at
// step 7 asks for 207. An answer handed to the wrong caller therefore shows up as a wrong number.
TEST_F(HttpUtilTest, ManyThreadsAtOnce) {
  server_.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"n":)" + std::string(req.matches[1]) + "}", "application/json");
  });
  server_.start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const int n = t * 100 + i;
        auto answer = GetHttp(server_.url("/n/" + std::to_string(n)));
        // The parser turns every number into a double, so the expected value is built as one too.
        if (!answer || answer->at("n") != Json(static_cast<double>(n))) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test and must end before it returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpUtilTest, AnAnswerCutShortIsNoAnswerEvenWhenWhatCameParses) {
  auto cutShort = [](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes, sends a whole object and hangs up.
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(R"({"a":1})", 7);
      return false;
    });
  };
  server_.routes().Get("/short", cutShort);
  server_.routes().Put("/short", cutShort);
  server_.start();

  EXPECT_EQ(GetHttp(server_.url("/short")), std::nullopt);
  auto body = GetBody(server_.url("/short"));
  ASSERT_FALSE(body.has_value());
  EXPECT_NE(body.error().find("93 bytes remaining"), std::string::npos) << body.error();
  auto put = PutJson(server_.url("/short"), JsonMap{});
  ASSERT_FALSE(put.has_value());
  // GetBody logs nothing itself.
  EXPECT_EQ(log_.messages("ERROR"), (std::vector<std::string>{body.error(), put.error()}));
}

TEST_F(HttpUtilTest, AnAnswerReadWholeMeetsADeadlineThatGrowsWithItsBytes) {
  // 1 s, and 1 s more for every 100 bytes past the first 1000.
  state_.httpLimits({.answerTime = 1s, .answerFreeBytes = 1000, .answerBytesPerExtraSecond = 100});
  const std::string list = "{\"a\":\"" + std::string(1800 - 8, 'x') + "\"}";
  struct Case {
    std::string label;
    test::ScriptedHttpServer::Trickle trickle;
    bool whole;
  };
  const Case cases[] = {
      // 600 bytes a second past the first 1000: three seconds in all, always ahead of the deadline.
      {"a fair pace past the free bytes", {.first = 1000, .piece = 60, .every = 100ms}, true},
      // 50 bytes a second: the deadline, 1 s + 0.5 s per second, is passed after 2 s.
      {"a trickle past the free bytes", {.first = 1000, .piece = 5, .every = 100ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::LogCapture log;
    test::ScriptedHttpServer server([&](const auto&) {
      return test::ScriptedHttpServer::Reply{
          .status = 200, .fields = {}, .body = list, .cutAfter = std::nullopt, .trickle = c.trickle};
    });
    const auto url = server.url("/list");
    const auto answer = GetHttp(url);
    EXPECT_EQ(answer.has_value(), c.whole);
    const auto errors = log.messages("ERROR");
    if (c.whole) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("answer of " + url + " given up after ")) << errors[0];
      EXPECT_TRUE(errors[0].ends_with(" bytes: too slow for its deadline")) << errors[0];
    }
  }
}

TEST_F(HttpUtilTest, TheDeadlineAlsoCountsTheWaitForTheHead) {
  // A server that answers nothing for longer than the deadline, though well within the stall limit.
  server_.routes().Get("/late", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  server_.start();
  state_.httpLimits({.answerTime = 500ms});
  auto answer = GetBody(server_.url("/late"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().ends_with(" with 0 bytes: too slow for its deadline")) << answer.error();
}

TEST_F(HttpUtilTest, CertificateNotTrustedIsNoAnswer) {
  TempDir keys;
  const auto issued = test::TestAuthority(keys.path(), "untrusted").Issue("loopback", "IP:127.0.0.1");
  const auto cert = issued.cert.string();
  const auto key = issued.key.string();
  auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls->is_valid());
  LocalServer server(std::move(tls));
  std::atomic<int> served{0};
  server.routes().Get("/json", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  server.routes().Put("/json", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  server.start();

  EXPECT_EQ(GetHttp(server.url("/json", "https")), std::nullopt);
  auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("certificate"), std::string::npos) << errors[0];

  EXPECT_FALSE(PutJson(server.url("/json", "https"), JsonMap{}).has_value());
  EXPECT_EQ(log_.messages("ERROR").size(), 2u);
  // The shared client checks certificates as well.
  EXPECT_FALSE(GetBody(server.url("/json", "https")).has_value());
  EXPECT_EQ(served.load(), 0);
}

TEST_F(HttpUtilTest, SilentServerIsGivenUpAfterTheStallLimit) {
  // The kernel accepts the connection into the backlog; nobody ever reads or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  state_.httpLimits({.connect = 1s, .stall = 1s});

  EXPECT_EQ(GetHttp(url), std::nullopt);
  EXPECT_FALSE(putHttpsJson(url, JsonMap{}).has_value());
  auto streamed = StreamGet(
      url, [](const AnswerHead&) { return std::expected<void, std::string>{}; }, [](std::string_view) { return true; });
  EXPECT_FALSE(streamed.has_value());
  auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("too slow"), std::string::npos) << errors[0];
  ::close(fd);
}

TEST_F(HttpUtilTest, LimitsRoundTrip) {
  // The half second in 1500ms would be lost if the limit were kept in whole seconds.
  state_.httpLimits({.connect = 1500ms, .stall = 2s, .answer = 99});
  EXPECT_EQ(GetHttpLimits().connect, 1500ms);
  EXPECT_EQ(GetHttpLimits().stall, 2s);
  EXPECT_EQ(GetHttpLimits().answer, 99u);
}

TEST_F(HttpUtilTest, AnAnswerOverTheSizeLimitFailsTheRequest) {
  const std::string fits = "{\"a\":\"" + std::string(4000 - 8, 'x') + "\"}";
  const std::string tooLarge = "{\"a\":\"" + std::string(4001 - 8, 'x') + "\"}";
  std::string answer;
  server_.routes().Get(
      "/j", [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  server_.routes().Put(
      "/j", [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  server_.start();
  state_.httpLimits({.answer = 4000});

  answer = fits;
  EXPECT_TRUE(GetHttp(server_.url("/j")));
  EXPECT_EQ(GetBody(server_.url("/j")).value().body, fits);
  EXPECT_EQ(PutJson(server_.url("/j"), {}), fits);
  EXPECT_TRUE(log_.messages("ERROR").empty());

  answer = tooLarge;
  const std::string refusal = "answer of " + server_.url("/j") + " refused: larger than 4000 bytes";
  EXPECT_FALSE(GetHttp(server_.url("/j")));
  EXPECT_EQ(GetBody(server_.url("/j")).error(), refusal);
  EXPECT_EQ(PutJson(server_.url("/j"), {}), std::unexpected(refusal));
  EXPECT_EQ(log_.messages("ERROR"), (std::vector<std::string>{refusal, refusal}));  // GetBody logs nothing itself
}

TEST_F(HttpUtilTest, StreamGetHandsOverTheAnswerOnceAndItsBodyInPieces) {
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  server_.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(big, "application/octet-stream");
  });
  server_.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server_.start();

  int answers = 0, pieces = 0;
  std::size_t bytes = 0;
  long status = 0;
  auto onAnswer = [&](const AnswerHead& head) -> std::expected<void, std::string> {
    ++answers;
    status = head.status;
    return {};
  };
  auto onBody = [&](std::string_view piece) {
    EXPECT_EQ(answers, 1);
    ++pieces;
    bytes += piece.size();
    return true;
  };
  auto end = StreamGet(server_.url("/big"), onAnswer, onBody);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->complete);
  EXPECT_EQ(end->head.status, 404);
  EXPECT_EQ(status, 404) << "the handler sees the answer's head";
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(bytes, big.size());
  EXPECT_GT(pieces, 1);

  answers = 0;
  ASSERT_TRUE(StreamGet(server_.url("/empty"), onAnswer, onBody).has_value());
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(status, 204);

  // A reader that stops the transfer gets an incomplete end.
  auto stopped = StreamGet(server_.url("/big"), onAnswer, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->complete);

  // A refusal of the answer ends the transfer with the refusal.
  auto refused = StreamGet(
      server_.url("/big"),
      [](const AnswerHead&) { return std::expected<void, std::string>(std::unexpected("no room")); },
      [](std::string_view) {
        ADD_FAILURE() << "body after a refused answer";
        return true;
      });
  EXPECT_EQ(refused, std::unexpected(std::string("no room")));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(HttpUtilTest, StreamGetSendsItsHeaderLinesAndReportsACutBody) {
  std::string range;
  server_.routes().Get("/part", [&](const httplib::Request& req, httplib::Response& res) {
    range = req.get_header_value("Range");
    res.status = 206;
    res.set_header("Content-Range", "bytes 5-9/10");
    res.set_header("ETag", "\"v1\"");
    // Promises ten bytes, sends four, then closes the connection.
    res.set_content_provider(10, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("abcd", 4);
      return false;
    });
  });
  server_.start();

  std::string body;
  auto end = StreamGet(
      server_.url("/part"), [](const AnswerHead&) { return std::expected<void, std::string>{}; },
      [&](std::string_view piece) {
        body += piece;
        return true;
      },
      {.headers = {"Range: bytes=5-", "If-Range: \"v1\""}, .maxBytesPerSecond = 1 << 20, .timeLimit = {}});
  ASSERT_TRUE(end.has_value()) << end.error();
  EXPECT_EQ(range, "bytes=5-");
  EXPECT_EQ(body, "abcd");
  EXPECT_FALSE(end->complete);
  EXPECT_FALSE(end->failure.empty());
  EXPECT_EQ(end->head.status, 206);
  EXPECT_EQ(end->head.Field("content-range"), "bytes 5-9/10");
  EXPECT_EQ(end->head.Field("ETAG"), "\"v1\"");
  EXPECT_EQ(end->head.Field("Last-Modified"), std::nullopt);
}

TEST_F(HttpUtilTest, GetBodyGivesTheFinalAnswersHead) {
  server_.routes().Get("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "60");
    res.set_content("busy", "text/plain");
  });
  server_.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/busy");
    res.set_header("Retry-After", "1");
  });
  server_.start();
  auto answer = GetBody(server_.url("/moved"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "busy");
  EXPECT_EQ(answer->head.status, 503);
  EXPECT_EQ(answer->head.Field("Retry-After"), "60") << "the redirect's own fields are not the answer's";
}

TEST_F(HttpUtilTest, GetBodySendsItsOwnHeaderLines) {
  std::vector<std::pair<std::string, std::string>> received;
  server_.routes().Get("/list", [&](const httplib::Request& req, httplib::Response& res) {
    for (const char* name : {"If-None-Match", "X-Terminal"}) received.emplace_back(name, req.get_header_value(name));
    res.set_content("{}", "application/json");
  });
  server_.start();
  auto answer = GetBody(server_.url("/list"), {"If-None-Match: \"v7\"", "X-Terminal: aa:bb"});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(received,
            (std::vector<std::pair<std::string, std::string>>{{"If-None-Match", "\"v7\""}, {"X-Terminal", "aa:bb"}}));
}

}  // namespace
}  // namespace morva::utils
