#include "file_do/downFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "file_do/status.hpp"
#include "support/as_nobody.hpp"
#include "support/full_tmpfs.hpp"
#include "support/http_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::file_do {
namespace {

using namespace std::chrono_literals;
using morva::test::DeadPort;
using morva::test::ReadFile;
using morva::test::TempDir;
using utils::Validator;
using Script = test::ScriptedHttpServer;
using Reply = Script::Reply;

std::string md5Of(std::string_view bytes) {
  utils::Md5 digest;
  digest.Update(bytes);
  return digest.Hex();
}

std::string bytesOf(std::size_t size, unsigned seed = 131) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed + i / 4096) & 0xff);
  return bytes;
}

// What a server with ranges answers for `content`: a "Range: bytes=N-" whose If-Range names one of
// the validators gets a 206 from N, anything else a 200 of the whole.
Reply rangeAnswer(const Script::Request& request, const std::string& content, const Script::Fields& validators,
                  std::optional<std::size_t> cutAfter = std::nullopt) {
  auto range = request.field("Range");
  auto ifRange = request.field("If-Range");
  bool current = false;
  for (const auto& [name, value] : validators) current = current || ifRange == value;
  if (range && range->starts_with("bytes=") && current) {
    std::size_t from = std::stoul(range->substr(6));
    Script::Fields fields = validators;
    fields.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                             "/" + std::to_string(content.size()));
    return {206, fields, content.substr(from), cutAfter};
  }
  return {200, validators, content, cutAfter};
}

const Script::Fields kETag{{"ETag", "\"v1\""}};

class DownFileTest : public test::HttpFixture {
 protected:
  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Options whose pauses are recorded, never waited for.
  DownloadOptions options(std::string md5 = {}) {
    DownloadOptions o{.expected = {.md5 = std::move(md5)}};
    o.retry.pause = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return o;
  }

  // A partial file and its sidecar as an earlier call would have left them.
  void leavePart(const std::string& name, const std::string& bytes, PartRecord record) const {
    test::WriteFile(PartPathOf(name), bytes);
    ASSERT_TRUE(WritePartRecord(name, record).has_value());
  }

  // What a server with ranges answers for content_, its first answer breaking off after `cut` bytes.
  std::function<Reply(const Script::Request&)> firstAnswerCutAt(std::size_t cut, Script::Fields validators) const {
    return [this, cut, validators = std::move(validators), served = 0](const Script::Request& request) mutable {
      return rangeAnswer(request, content_, validators, ++served == 1 ? std::optional<std::size_t>(cut) : std::nullopt);
    };
  }

  // A partial file or a sidecar of one; the sidecar that keeps a complete file is none.
  static bool partLeft(const std::string& name) {
    auto record = ReadPartRecord(name);
    return std::filesystem::exists(PartPathOf(name)) ||
           (std::filesystem::exists(SidecarPathOf(name)) && !(record && record->complete));
  }

  // The one Warn entry of a download that ended for this pass and kept its partial file.
  void expectEndedForThisPass(const std::string& why) const {
    auto warnings = log_.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("download of " + name_ + " " + why)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; its partial file stays for the next pass")) << warnings[0];
  }

  bool logged(const std::string& level, const std::string& message) const {
    for (const auto& m : log_.messages(level))
      if (m == message) return true;
    return false;
  }

  TempDir dir_;
  const std::string name_ = (dir_ / "pkg.tar.gz").string();
  const std::string content_ = bytesOf(4000);
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DownFileTest, ACutDownloadGoesOnFromItsLastByteWithTheServersValidator) {
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string label;
    Script::Fields validators;
    std::string ifRange;
  };
  const Case cases[] = {
      {"strong ETag", kETag, "\"v1\""},
      {"Last-Modified", {{"Last-Modified", date}}, date},
      {"a weak ETag is no validator for ranges", {{"ETag", "W/\"w1\""}, {"Last-Modified", date}}, date},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(name_);
    Script server(firstAnswerCutAt(1500, c.validators));
    test::LogCapture log;

    auto result = DownFile(name_, server.url("/pkg"), options(md5Of(content_)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->complete);
    EXPECT_EQ(result->md5, md5Of(content_)) << "the digest covers the bytes of both answers";
    EXPECT_TRUE(ReadFile(name_) == content_);
    EXPECT_EQ(modeOf(name_), 0755u);
    EXPECT_FALSE(partLeft(name_));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("Range"), std::nullopt);
    EXPECT_EQ(requests[1].field("Range"), "bytes=1500-");
    EXPECT_EQ(requests[1].field("If-Range"), c.ifRange);
    EXPECT_TRUE(pauses_.empty()) << "an attempt that brought bytes is followed at once";
    const auto infos = log.messages("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "download of " + name_ + " resumed at 1500 of 4000 bytes"),
              infos.end());
    EXPECT_TRUE(log.messages("WARN").empty());
    EXPECT_TRUE(log.messages("ERROR").empty());
  }
}

TEST_F(DownFileTest, AnAnswerThatCannotContinueThePartStartsTheFileOver) {
  const std::string changed = bytesOf(3000, 17);
  struct Case {
    std::string label;
    Script::Fields validators;  // of the first answer
    std::function<Reply(const Script::Request&)> second;
    std::string reason;
    bool secondRanged;
    std::size_t requests;
    std::string expected;  // the file in the end
  };
  const std::string wrongStart = "bytes 1000-3999/4000";
  const std::string wrongTotal = "bytes 1500-4999/5000";
  auto partial = [&](const std::string& range, Script::Fields fields) {
    fields.emplace_back("Content-Range", range);
    return Reply{206, fields, content_.substr(1500), std::nullopt};
  };
  const Case cases[] = {
      {"a 200 to the range", kETag,
       [&](const Script::Request&) {
         return Reply{200, kETag, content_, std::nullopt};
       },
       "the server answered 200 to the range request", true, 2, content_},
      {"the file changed: a 200 with another ETag", kETag,
       [&](const Script::Request&) {
         return Reply{200, {{"ETag", "\"v2\""}}, changed, std::nullopt};
       },
       "the file changed on the server", true, 2, changed},
      {"a 206 with another ETag", kETag,
       [&](const Script::Request&) {
         return partial("bytes 1500-3999/4000", {{"ETag", "\"v2\""}});
       },
       "the file changed on the server", true, 3, content_},
      {"416", kETag,
       [&](const Script::Request&) {
         return Reply{416, {}, "", std::nullopt};
       },
       "the server answered 416 to the range request", true, 3, content_},
      {"a 206 from another byte", kETag, [&](const Script::Request&) { return partial(wrongStart, kETag); },
       "the partial answer does not continue the file: Content-Range \"" + wrongStart + "\"", true, 3, content_},
      {"a 206 of another whole size", kETag, [&](const Script::Request&) { return partial(wrongTotal, kETag); },
       "the partial answer does not continue the file: Content-Range \"" + wrongTotal + "\"", true, 3, content_},
      {"no validator",
       {},
       [&](const Script::Request&) {
         return Reply{200, {}, content_, std::nullopt};
       },
       "the server named no validator to resume with",
       false,
       2,
       content_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(name_);
    int served = 0;
    Script server([&](const Script::Request& request) {
      ++served;
      if (served == 1) return Reply{200, c.validators, content_, 1500};
      if (served == 2) return c.second(request);
      return Reply{200, kETag, content_, std::nullopt};
    });
    test::LogCapture log;

    auto result = DownFile(name_, server.url("/pkg"), options());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->complete);
    EXPECT_EQ(result->md5, md5Of(c.expected));
    EXPECT_TRUE(ReadFile(name_) == c.expected);
    EXPECT_FALSE(partLeft(name_));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[1].field("Range").has_value(), c.secondRanged);
    for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i].field("Range"), std::nullopt);
    const auto infos = log.messages("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "download of " + name_ + " started again from byte 0: " + c.reason),
              infos.end());
  }
}

TEST_F(DownFileTest, AttemptsWithoutProgressAreGivenUpAndTheNextCallResumesThePart) {
  test::WriteFile(name_, "the earlier file");
  std::atomic<bool> serverWell{false};  // read on the server's thread
  int served = 0;
  Script server([&](const Script::Request& request) {
    ++served;
    if (served == 1) return rangeAnswer(request, content_, kETag, 1500);
    // Until the server is well again, every answer breaks off before its first byte.
    return rangeAnswer(request, content_, kETag, serverWell ? std::nullopt : std::optional<std::size_t>(0));
  });
  const auto url = server.url("/pkg");

  auto first = DownFile(name_, url, options(md5Of(content_)));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(ReadFile(name_), "the earlier file") << "the earlier file stays until a download completes";
  EXPECT_TRUE(ReadFile(PartPathOf(name_)) == content_.substr(0, 1500));
  expectEndedForThisPass("given up after 5 attempts that brought no new byte or ran too slow: ");

  serverWell = true;
  auto second = DownFile(name_, url, options(md5Of(content_)));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->md5, md5Of(content_)) << "the part on disk is digested on resume";
  EXPECT_TRUE(ReadFile(name_) == content_);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u) << "the next call asks once, for the rest";
  EXPECT_EQ(requests[6].field("Range"), "bytes=1500-");
  EXPECT_FALSE(partLeft(name_));
}

// Answers of `rangeAnswer` that trickle `piece` bytes every 100 ms while `trickling` holds.
Reply trickledRangeAnswer(const Script::Request& request, const std::string& content, std::size_t piece,
                          bool trickling) {
  Reply reply = rangeAnswer(request, content, kETag);
  if (trickling) reply.trickle = Script::Trickle{.first = 0, .piece = piece, .every = 100ms};
  return reply;
}

TEST_F(DownFileTest, ASlowAttemptCountsAsOneWithoutProgressThoughItBroughtBytes) {
  state_.httpLimits({.stall = 1s});  // at the default floor of 1024 bytes a second
  Script server([&](const Script::Request& request) { return trickledRangeAnswer(request, content_, 2, true); });
  auto options = this->options(md5Of(content_));
  options.retry.attemptsWithoutProgress = 2;

  auto result = DownFile(name_, server.url("/pkg"), options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->complete);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].field("Range").has_value()) << "the first attempt's bytes are kept";
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{1s});
  expectEndedForThisPass("given up after 2 attempts that brought no new byte or ran too slow: Operation too slow.");
  EXPECT_TRUE(partLeft(name_));
}

TEST_F(DownFileTest, ARateCapLowersTheFloorToHalfOfIt) {
  // 6000 bytes a second: below a floor of 10000, above half of an 8000 cap.
  state_.httpLimits({.stall = 1s, .streamFloor = 10000});
  // Five seconds: libcurl looks at the rate once a wall-clock second, so a transfer below its floor
  // may run for up to three seconds before it ends.
  const std::string content = bytesOf(30000);
  struct Case {
    std::uint64_t cap;
    bool complete;
  };
  for (const Case c : {Case{0, false}, Case{8000, true}}) {
    SCOPED_TRACE(c.cap);
    Script server([&](const Script::Request& request) {
      Reply reply = rangeAnswer(request, content, kETag);
      reply.trickle = Script::Trickle{.first = 600, .piece = 600, .every = 100ms};
      return reply;
    });
    auto options = this->options(md5Of(content));
    options.maxBytesPerSecond = c.cap;
    options.retry.attemptsWithoutProgress = 1;
    auto result = DownFile(name_, server.url("/pkg"), options);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->complete, c.complete);
    DiscardPart(name_);
  }
}

TEST_F(DownFileTest, ADownloadEndsWhenItsTimeInThePassIsUpAndTheNextCallGoesOn) {
  state_.httpLimits({.streamFloor = 1, .downloadTime = 1500ms});
  std::atomic<bool> trickling{true};  // read on the server's thread
  Script server([&](const Script::Request& request) {
    return trickledRangeAnswer(request, content_, 20, trickling);  // 200 bytes a second
  });
  const auto url = server.url("/pkg");

  auto first = DownFile(name_, url, options(md5Of(content_)));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  const auto kept = std::filesystem::file_size(PartPathOf(name_));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, content_.size());
  expectEndedForThisPass("stopped after 1.5 s, the time one download gets in a pass: Operation timed out");

  trickling = false;
  auto second = DownFile(name_, url, options(md5Of(content_)));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->complete);
  EXPECT_TRUE(ReadFile(name_) == content_);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].field("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownFileTest, APartOfAnotherAddressOrDigestIsDiscarded) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  const std::string md5 = md5Of(content_);
  const PartRecord own{.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {md5}, .total = 4000};
  struct Case {
    std::string label;
    std::optional<PartRecord> sidecar;
  };
  PartRecord otherUrl = own, otherDigest = own;
  otherUrl.url = server.url("/other");
  otherDigest.expected.md5 = md5Of("another package");
  const Case cases[] = {{"another address", otherUrl}, {"another digest", otherDigest}, {"no sidecar", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = server.requests().size();
    test::WriteFile(PartPathOf(name_), content_.substr(0, 1500));
    std::filesystem::remove(SidecarPathOf(name_));  // the last case's download kept its file
    if (c.sidecar) {
      ASSERT_TRUE(WritePartRecord(name_, *c.sidecar).has_value());
    }
    test::LogCapture log;

    auto result = DownFile(name_, url, options(md5));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->md5, md5);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().field("Range"), std::nullopt);
    EXPECT_FALSE(partLeft(name_));
    EXPECT_EQ(log.messages("INFO")[2], "download of " + name_ +
                                           " started again from byte 0: its partial file cannot be resumed towards "
                                           "this address and digest");
  }
}

TEST_F(DownFileTest, APartThatIsNotRootsAloneIsDiscardedAndTheDownloadStartsOver) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  const std::string md5 = md5Of(content_);
  const PartRecord own{.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {md5}, .total = 4000};
  const std::string part = PartPathOf(name_);
  const auto other = dir_ / "other";  // root's file elsewhere, holding bytes that would resume well
  struct Case {
    std::string label;
    std::function<void()> plant;
    std::string why;
  };
  const Case cases[] = {
      {"another user's",
       [&] {
         test::WriteFile(part, content_.substr(0, 1500));
         test::GiveToNobody(part);
       },
       part + " is owned by uid " + std::to_string(test::Nobody().uid)},
      {"a second name of another file", [&] { std::filesystem::create_hard_link(other, part); }, part + " has 2 links"},
      {"a link to another file", [&] { std::filesystem::create_symlink(other, part); }, part + " is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::WriteFile(other, content_.substr(0, 1500));
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    c.plant();
    ASSERT_TRUE(WritePartRecord(name_, own).has_value());
    test::LogCapture log;

    auto result = DownFile(name_, url, options(md5));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->md5, md5);
    EXPECT_TRUE(ReadFile(name_) == content_);
    EXPECT_EQ(server.requests().back().field("Range"), std::nullopt);
    EXPECT_EQ(log.messages("INFO")[2],
              "download of " + name_ + " started again from byte 0: its partial file cannot be taken up: " + c.why);
    EXPECT_FALSE(partLeft(name_));
    EXPECT_TRUE(ReadFile(other) == content_.substr(0, 1500));
    EXPECT_EQ(modeOf(other), 0600u);
  }
}

TEST_F(DownFileTest, WhatAnEarlierDownloadLeftCountsOnlyWhenItIsRootsAlone) {
  // A file of another user's there could be changed after its digest matched, before root runs it.
  const auto other = dir_ / "other";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"", [&] { test::WriteFile(name_, content_); }},
      {name_ + " is owned by uid " + std::to_string(test::Nobody().uid),
       [&] {
         test::WriteFile(name_, content_);
         test::GiveToNobody(name_);
       }},
      {name_ + " is a link",
       [&] {
         test::WriteFile(other, content_);
         std::filesystem::create_symlink(other, name_);
       }},
  };
  for (const auto& [why, arrange] : cases) {
    SCOPED_TRACE(why);
    std::filesystem::remove(name_);
    arrange();
    test::LogCapture log;
    auto digests = DigestsOfEarlierDownload(name_, true);
    if (why.empty()) {
      ASSERT_TRUE(digests.has_value()) << digests.error();
      EXPECT_EQ(digests->md5, md5Of(content_));
      EXPECT_EQ(digests->sha256, test::Sha256Of(content_));
      EXPECT_TRUE(log.entries().empty());
    } else {
      EXPECT_EQ(digests, std::unexpected(why));
      EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"打开文件失败，filename=" + name_ + ", err=" + why});
    }
  }
}

TEST_F(DownFileTest, ACompletedDownloadTakesItsNameWhateverItsDigest) {
  // A part whose bytes went bad on disk: completed, it is renamed, and the next call starts afresh.
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  const std::string md5 = md5Of(content_);
  leavePart(name_, std::string(1500, 'x'),
            {.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {md5}, .total = 4000});

  auto result = DownFile(name_, url, options(md5));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->complete);
  const std::string spoilt = std::string(1500, 'x') + content_.substr(1500);
  EXPECT_EQ(result->md5, md5Of(spoilt));
  EXPECT_TRUE(ReadFile(name_) == spoilt);
  EXPECT_FALSE(partLeft(name_)) << "a part that gave a wrong digest is never resumed again";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownFileTest, APartThatHoldsEveryByteIsRenamedWithoutARequest) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  leavePart(name_, content_,
            {.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {}, .total = 4000});

  auto result = DownFile(name_, url, options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->complete);
  EXPECT_EQ(result->md5, md5Of(content_));
  EXPECT_TRUE(ReadFile(name_) == content_);
  EXPECT_EQ(modeOf(name_), 0755u);
  EXPECT_FALSE(partLeft(name_));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownFileTest, AFileThatMatchedIsTakenAgainWithoutARequestWhileNothingAboutItChanged) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, {}); });
  const auto url = server.url("/pkg");
  const std::string md5 = md5Of(content_);
  struct Case {
    std::string label;
    std::function<void(std::string& url, DownloadOptions& o)> change;
    std::string notTaken;  // why the kept file is not taken; empty: it is
  };
  const Case cases[] = {
      {"nothing changed", [](std::string&, DownloadOptions&) {}, ""},
      {"another address", [&](std::string& u, DownloadOptions&) { u = server.url("/pkg?v=2"); },
       "it was downloaded from another address or towards other digests"},
      {"another MD5 named", [](std::string&, DownloadOptions& o) { o.expected.md5 = md5Of("the next version"); },
       "it was downloaded from another address or towards other digests"},
      {"another SHA-256 named", [](std::string&, DownloadOptions& o) { o.expected.sha256 = std::string(64, 'a'); },
       "it was downloaded from another address or towards other digests"},
      {"a cap below its size", [](std::string&, DownloadOptions& o) { o.bounds.maxBytes = 100; },
       "it lies outside this download's bounds"},
      {"touched", [&](std::string&, DownloadOptions&) { std::filesystem::last_write_time(name_, {}); },
       "its size or modification time changed since"},
      {"bytes changed in place",
       [&](std::string&, DownloadOptions&) {
         const auto when = std::filesystem::last_write_time(name_);
         test::WriteFile(name_, std::string(content_.size(), 'x'));
         std::filesystem::last_write_time(name_, when);
       },
       "its digests no longer match"},
      {"completed a week ago",
       [&](std::string&, DownloadOptions&) {
         auto record = ReadPartRecord(name_);
         record->complete->completedAt -= 7 * 24 * 3600 + 1;
         ASSERT_TRUE(WritePartRecord(name_, *record).has_value());
       },
       "it completed more than 7 days ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(DownFile(name_, url, options(md5)).has_value());
    auto sidecar = ReadPartRecord(name_);
    ASSERT_TRUE(sidecar && sidecar->complete) << "a file that matched keeps its sidecar, with no validator to ask";
    EXPECT_EQ(sidecar->complete->size, content_.size());
    std::string nextUrl = url;
    DownloadOptions next = options(md5);
    c.change(nextUrl, next);
    const auto before = server.requests().size();
    const std::string taken = "download of " + name_ + " taken from the complete file of an earlier download (4000 " +
                              "bytes, its digests taken again): no request";
    const std::string notTaken = "download of " + name_ + ": the complete file of an earlier download is not taken: ";
    const auto takenBefore = log_.messages("INFO", taken).size();
    const auto notTakenBefore = log_.messages("INFO", notTaken).size();

    auto result = DownFile(name_, nextUrl, next);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Refused at the answer's length, the download leaves the file under its name and no sidecar;
    // one towards other digests completes and keeps none either.
    const bool refused = next.bounds.maxBytes > 0;
    EXPECT_EQ(result->complete, !refused);
    EXPECT_EQ(result->md5, refused ? "" : md5);
    EXPECT_EQ(std::filesystem::exists(SidecarPathOf(name_)), !refused && next.expected == options(md5).expected);
    EXPECT_TRUE(ReadFile(name_) == content_);
    EXPECT_EQ(server.requests().size(), before + (c.notTaken.empty() ? 0 : 1));
    EXPECT_EQ(log_.messages("INFO", taken).size() - takenBefore, c.notTaken.empty() ? 1u : 0u);
    auto refusals = log_.messages("INFO", notTaken);
    ASSERT_EQ(refusals.size() - notTakenBefore, c.notTaken.empty() ? 0u : 1u);
    if (!c.notTaken.empty()) {
      EXPECT_EQ(refusals.back(), notTaken + c.notTaken);
    }
  }
}

TEST_F(DownFileTest, AFileThatDidNotMatchKeepsNoSidecar) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  for (const std::string& md5 : {md5Of("another file"), std::string()}) {
    ASSERT_TRUE(DownFile(name_, server.url("/pkg"), options(md5)).has_value());
    EXPECT_FALSE(std::filesystem::exists(SidecarPathOf(name_))) << md5;
  }
  ASSERT_TRUE(DownFile(name_, server.url("/pkg"), options(md5Of("another file"))).has_value());
  EXPECT_EQ(server.requests().size(), 3u) << "nothing kept, nothing taken";
}

TEST_F(DownFileTest, AfterARestartOfTheSystemAPartGoesOnOnlyFromTheBytesSyncedToTheDisk) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  struct Case {
    std::string label;
    std::optional<std::uint64_t> synced;
    std::string boot;
    std::optional<std::string> range;  // of the request
    std::string info;                  // where the download goes on from
  };
  const std::string resumed = "download of " + name_ + " resumed at 1500 of 4000 bytes";
  const Case cases[] = {
      {"another boot", 1000, "another boot", "bytes=1000-",
       "download of " + name_ + " cut back from 1500 to the 1000 bytes synced to the disk before the system restarted"},
      {"another boot, nothing synced", 0, "another boot", std::nullopt,
       "download of " + name_ +
           " started again from byte 0: none of its bytes was synced to the disk before the system restarted"},
      {"the boot that wrote the sidecar (a killed agent)", 1000, CurrentBoot(), "bytes=1500-", resumed},
      {"an earlier agent's sidecar", std::nullopt, "", "bytes=1500-", resumed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(name_);
    PartRecord record{
        .url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {md5Of(content_)}, .total = 4000};
    record.synced = c.synced;
    record.boot = c.boot;
    // What was not synced before a power cut may come back as zeros; it must not reach the file.
    const bool cut = c.range != "bytes=1500-";
    leavePart(name_, content_.substr(0, 1000) + (cut ? std::string(500, '\0') : content_.substr(1000, 500)), record);
    test::LogCapture log;

    auto result = DownFile(name_, url, options(md5Of(content_)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->complete);
    EXPECT_EQ(result->md5, md5Of(content_)) << "the digest covers the bytes kept and those fetched";
    EXPECT_TRUE(ReadFile(name_) == content_);
    EXPECT_EQ(server.requests().back().field("Range"), c.range);
    const auto infos = log.messages("INFO");
    EXPECT_NE(std::find(infos.begin(), infos.end(), c.info), infos.end());
  }
}

TEST_F(DownFileTest, APartIsSyncedAsItGrowsItsSidecarNamingTheBytesAndTheFileBeforeItsRename) {
  struct Case {
    std::string label;
    Script::Fields validators;
    SyncPolicy sync;
    bool periodic;  // whether the part is synced while it grows
  };
  const std::uint64_t never = std::uint64_t{1} << 40;
  const Case cases[] = {
      {"every 1000 bytes", kETag, {.bytes = 1000, .interval = 1h}, true},
      {"on every piece once the interval is over", kETag, {.bytes = never, .interval = 0ms}, true},
      {"neither due", kETag, {.bytes = never, .interval = 1h}, false},
      {"no validator: nothing to resume", {}, {.bytes = 1000, .interval = 0ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(name_);
    Script server(firstAnswerCutAt(1500, c.validators));
    // Each sync, with what the directory holds at that moment.
    std::vector<std::string> seen;
    std::uint64_t lastSynced = 0;
    state_.syncObserver([&](SyncKind kind, const std::string& path) {
      const auto part = PartPathOf(name_);
      const auto partBytes = std::filesystem::exists(part) ? std::to_string(std::filesystem::file_size(part)) : "-";
      const bool named = std::filesystem::exists(name_);
      if (kind == SyncKind::Data) {
        EXPECT_EQ(path, part);
        lastSynced = std::stoull(partBytes);
        seen.push_back("data");
      } else if (path == SidecarPathOf(name_)) {
        seen.push_back("sidecar");
      } else if (kind == SyncKind::Directory && !named) {
        // The sidecar that was just renamed into place.
        auto sidecar = ReadPartRecord(name_);
        ASSERT_TRUE(sidecar.has_value());
        EXPECT_EQ(sidecar->synced, lastSynced) << "the sidecar names what was synced, once that is on the disk";
        EXPECT_EQ(sidecar->boot, CurrentBoot());
        seen.push_back("directory");
      } else {
        EXPECT_EQ(path, kind == SyncKind::File ? part : dir_.str());
        seen.push_back((kind == SyncKind::File ? "file " : "directory ") + partBytes + (named ? " named" : " unnamed"));
      }
    });

    auto result = DownFile(name_, server.url("/pkg"), [&] {
      DownloadOptions o = options(md5Of(content_));
      o.sync = c.sync;
      return o;
    }());
    state_.syncObserver({});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(ReadFile(name_) == content_);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector(seen.end() - 4, seen.end()),
              (std::vector<std::string>{"file 4000 unnamed", "directory - named", "sidecar", "directory - named"}))
        << "the whole part is synced before its rename, the directory after it, then the sidecar that keeps the "
           "matched file";
    const auto data = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "data"));
    EXPECT_EQ(data > 0, c.periodic) << data;
    // The sidecar written at the start, then one after each sync of the part, and the complete file's.
    const std::size_t sidecars = (c.validators.empty() ? 0 : 1 + data) + 1;
    EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "sidecar")), sidecars);
    EXPECT_EQ(seen.size(), data + 2 * sidecars + 2);
    for (std::size_t i = 0; i + 4 < seen.size(); ++i) {
      if (seen[i] == "data") {
        EXPECT_EQ(seen[i + 1], "sidecar") << "the sidecar is written after the part's sync";
      } else if (seen[i] == "sidecar") {
        EXPECT_EQ(seen[i + 1], "directory");
      }
    }
  }
}

TEST_F(DownFileTest, ErrorPageIsStoredAndMadeExecutable) {
  const std::string page = "<html><body>404 page not found</body></html>";
  server_.routes().Get("/pkg.sh", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(page, "text/html");
  });
  server_.start();
  const auto name = (dir_ / "pkg.sh").string();
  const auto url = server_.url("/pkg.sh");
  test::WriteFile(name, std::string(10000, 'o'));  // an older, longer file is replaced whole

  auto result = DownFile(name, url);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->complete);
  EXPECT_EQ(result->md5, md5Of(page));
  EXPECT_EQ(result->retryAfter, std::nullopt);
  EXPECT_EQ(ReadFile(name), page);
  EXPECT_EQ(modeOf(name), 0755u);
  EXPECT_FALSE(partLeft(name));
  EXPECT_EQ(log_.messages("INFO"),
            (std::vector<std::string>{"解压地址:" + name, "下载地址:" + url, "创建文件:" + name}));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(DownFileTest, ABusyServersPageIsStoredWithItsRetryAfterAndNotAskedAgain) {
  const std::string page = "<html>busy</html>";
  Script server([&](const Script::Request&) { return Reply{503, {{"Retry-After", "120"}}, page, std::nullopt}; });
  const auto url = server.url("/pkg");
  const PartRecord record{.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {}, .total = 4000};
  leavePart(name_, content_.substr(0, 1500), record);

  auto result = DownFile(name_, url, options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->complete);
  EXPECT_EQ(result->retryAfter, 120s);
  EXPECT_EQ(result->md5, md5Of(page));
  EXPECT_EQ(ReadFile(name_), page) << "an error page goes under the file's own name";
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(ReadFile(PartPathOf(name_)) == content_.substr(0, 1500)) << "the part waits for the next pass";
  EXPECT_EQ(ReadPartRecord(name_), record);
}

TEST_F(DownFileTest, LargeBodyArrivesWhole) {
  std::string body = bytesOf(5 * 1024 * 1024 + 3);
  server_.routes().Get("/big.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server_.start();
  const auto name = (dir_ / "big.deb").string();

  auto result = DownFile(name, server_.url("/big.deb"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(ReadFile(name) == body);
  EXPECT_EQ(result->md5, utils::GetFileMd5(name).value()) << "the digest taken while writing is that of the file";
  EXPECT_EQ(modeOf(name), 0755u);
}

TEST_F(DownFileTest, ABodyAlwaysCutShortNeverAppearsUnderItsName) {
  // No validator: each attempt starts over and gets as far as the one before, so none is progress.
  server_.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("first part", 10);
      return false;
    });
  });
  server_.start();
  const auto name = (dir_ / "cut").string();

  auto result = DownFile(name, server_.url("/cut"), options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->complete);
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_FALSE(partLeft(name)) << "a part without a validator cannot be resumed";
  EXPECT_EQ(pauses_.size(), 4u);
  EXPECT_EQ(log_.messages("WARN").size(), 1u);
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(DownFileTest, AFullDiskIsLoggedWithItsCauseAndThePartKeepsWhatWasWritten) {
  test::FullTmpfs disk(dir_ / "small");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string body = bytesOf(256 * 1024);
  Script server([&](const Script::Request& request) { return rangeAnswer(request, body, kETag); });
  const auto name = (dir_ / "small/pkg").string();

  auto result = DownFile(name, server.url("/pkg"), options());
  const std::string failure = "write " + PartPathOf(name) + ": no space left on device";
  EXPECT_EQ(result, std::unexpected(failure));
  EXPECT_EQ(log_.messages("ERROR"), std::vector<std::string>{"写入文件失败:" + failure});
  const std::string kept = ReadFile(PartPathOf(name));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_TRUE(body.starts_with(kept));
  EXPECT_TRUE(ReadPartRecord(name).has_value()) << "the part can be resumed once there is room";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownFileTest, FileThatCannotBeCreatedIsLoggedAndReturned) {
  server_.routes().Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data", "application/octet-stream");
  });
  server_.start();
  const auto name = (dir_ / "missing" / "pkg").string();

  auto result = DownFile(name, server_.url("/pkg"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open " + PartPathOf(name) + ": no such file or directory");
  EXPECT_EQ(log_.messages("INFO").back(), "创建文件:" + PartPathOf(name));
  EXPECT_EQ(log_.messages("ERROR"), std::vector<std::string>{"创建文件失败:" + result.error()});
}

TEST_F(DownFileTest, NoAnswerCreatesNoFileAndLogsNoError) {
  const auto name = (dir_ / "pkg").string();
  const auto url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/pkg";

  auto result = DownFile(name, url, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos) << result.error();
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_FALSE(partLeft(name));
  EXPECT_TRUE(pauses_.empty()) << "a server that does not answer is not asked again";
  EXPECT_EQ(log_.messages("INFO"), (std::vector<std::string>{"解压地址:" + name, "下载地址:" + url}));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(DownFileTest, TheRateCapOfTheSettingsReachesTheTransfer) {
  const std::pair<std::string, std::uint64_t> rates[] = {{"", 0}, {"2M", 2u << 20}, {"512k", 512u << 10}, {"fast", 0}};
  for (const auto& [text, rate] : rates) {
    state_.settings([&](AgentSettings& s) { s.Con.DownloadRate = text; });
    EXPECT_EQ(AgentDownloadOptions({}).maxBytesPerSecond, rate) << text;
  }
  // A capped transfer still brings the whole body (how close the rate holds is a bench figure).
  state_.settings([](AgentSettings& s) { s.Con.DownloadRate = "1M"; });
  const std::string body = bytesOf(64 * 1024);
  Script server([&](const Script::Request& request) { return rangeAnswer(request, body, kETag); });
  auto result = DownFile(name_, server.url("/pkg"), AgentDownloadOptions({.md5 = md5Of(body)}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->md5, md5Of(body));
}

TEST_F(DownFileTest, TheSizeBoundsOfTheSettingsReachTheDownload) {
  const struct {
    std::string maxSize, reserve;
    DownloadBounds bounds;
  } cases[] = {
      {"", "", {.maxBytes = 0, .signedSize = {}, .reserve = kDefaultDownloadReserve}},
      {"4G", "1G", {.maxBytes = std::uint64_t{4} << 30, .signedSize = {}, .reserve = {std::uint64_t{1} << 30, 0}}},
      {"0", "0", {.maxBytes = 0, .signedSize = {}, .reserve = {0, 0}}},
      {"big", "lots", {.maxBytes = 0, .signedSize = {}, .reserve = kDefaultDownloadReserve}},
  };
  for (const auto& c : cases) {
    state_.settings([&](AgentSettings& s) {
      s.Con.DownloadMaxSize = c.maxSize;
      s.Con.DownloadReserve = c.reserve;
    });
    const DownloadBounds bounds = AgentDownloadOptions({}).bounds;
    EXPECT_EQ(bounds.maxBytes, c.bounds.maxBytes) << c.maxSize;
    EXPECT_EQ(bounds.reserve, c.bounds.reserve) << c.reserve;
  }
}

// Bounds of a download: a cap (0: none), a signed size, a reserve.
DownloadBounds bounds(std::uint64_t maxBytes, std::optional<std::uint64_t> signedSize = std::nullopt,
                      DiskReserve reserve = {0, 0}) {
  return {.maxBytes = maxBytes, .signedSize = signedSize, .reserve = reserve};
}

// Whatever a download refused or stopped for its size wrote is gone, and its one Error entry says why.
class DownloadBoundsTest : public DownFileTest {
 protected:
  struct Case {
    std::string label;
    DownloadBounds bounds;
    std::string path;                       // on server_: /sized, /chunked (no length), /page (404, no length)
    std::size_t requests;                   // that reach the server
    std::optional<SizeStop::Kind> stopped;  // none: complete
    std::string errorStart, errorPart;      // how the Error entry begins, and what it holds
  };

  void SetUp() override {
    auto chunked = [this](int status) {
      return [this, status](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        res.status = status;
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset < content_.size())
                                             return sink.write(content_.data() + offset, 1000);
                                           sink.done();
                                           return true;
                                         });
      };
    };
    server_.routes().Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(content_, "application/octet-stream");
    });
    server_.routes().Get("/chunked", chunked(200));
    server_.routes().Get("/page", chunked(404));
    server_.start();
  }

  void check(const Case& c, const std::string& name) {
    SCOPED_TRACE(c.label);
    requests_ = 0;
    test::LogCapture log;
    DownloadOptions o = options();
    o.bounds = c.bounds;
    auto result = DownFile(name, server_.url(c.path), o);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(requests_, c.requests);
    const auto errors = log.messages("ERROR");
    if (!c.stopped) {
      EXPECT_TRUE(result->complete);
      EXPECT_EQ(result->sizeStop, std::nullopt);
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(ReadFile(name) == content_);
      std::filesystem::remove(name);
      return;
    }
    EXPECT_FALSE(result->complete);
    ASSERT_TRUE(result->sizeStop.has_value());
    EXPECT_EQ(result->sizeStop->kind, *c.stopped);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], result->sizeStop->why);
    EXPECT_TRUE(errors[0].starts_with(c.errorStart)) << errors[0];
    EXPECT_NE(errors[0].find(c.errorPart), std::string::npos) << errors[0];
    EXPECT_FALSE(std::filesystem::exists(name)) << "an error page goes too";
    EXPECT_FALSE(partLeft(name));
  }

  std::atomic<std::size_t> requests_{0};
};

TEST_F(DownloadBoundsTest, PastItsCapOrItsSignedSizeADownloadIsRefusedOrStopped) {
  const std::string refused = "download of " + name_ + " refused: ";
  const std::string stopped = "download of " + name_ + " stopped at ";
  using Kind = SizeStop::Kind;
  const Case cases[] = {
      {"within both", bounds(4000, 4000), "/chunked", 1, {}, "", ""},
      {"the length announced, past the cap", bounds(3999), "/sized", 1, Kind::TooLarge,
       refused + "the server announces 4000 bytes, more than downloadMaxSize (3999 bytes)", ""},
      {"the length announced, past the signed size", bounds(0, 3000), "/sized", 1, Kind::TooLarge,
       refused + "the server announces 4000 bytes, more than the 3000 bytes its signature names", ""},
      {"a signed size past the cap: no request", bounds(3000, 5000), "/sized", 0, Kind::TooLarge,
       refused + "its signature names 5000 bytes, more than downloadMaxSize (3000 bytes)", ""},
      {"no length: stopped at the cap", bounds(2500), "/chunked", 1, Kind::TooLarge, stopped,
       ", more than downloadMaxSize (2500 bytes)"},
      {"no length: stopped at the signed size", bounds(0, 3999), "/chunked", 1, Kind::TooLarge, stopped,
       ", more than the 3999 bytes its signature names"},
      {"an error page too", bounds(2500), "/page", 1, Kind::TooLarge, stopped,
       ", more than downloadMaxSize (2500 bytes)"},
  };
  for (const auto& c : cases) check(c, name_);
}

TEST_F(DownloadBoundsTest, APartialFileIsResumedOnlyWithinTheBounds) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  const PartRecord record{.url = url, .validator = {Validator::Kind::ETag, "\"v1\""}, .expected = {}, .total = 4000};
  leavePart(name_, content_.substr(0, 1500), record);
  DownloadOptions o = options();
  o.bounds.maxBytes = 3000;
  auto result = DownFile(name_, url, o);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->sizeStop.has_value());
  EXPECT_EQ(
      result->sizeStop->why,
      "download of " + name_ + " refused: the server announces 4000 bytes, more than downloadMaxSize (3000 bytes)");
  EXPECT_EQ(server.requests().back().field("Range"), "bytes=1500-") << "the 206's whole size counts";
  EXPECT_FALSE(partLeft(name_)) << "a part that cannot be completed within the bounds goes";
}

TEST_F(DownloadBoundsTest, ADownloadLeavesWhatDownloadReserveKeepsFree) {
  test::Tmpfs disk(dir_ / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string name = (dir_ / "small/pkg").string();
  const std::string refused = "download of " + name + " refused: ";
  const std::string stopped = "download of " + name + " stopped at ";
  const std::uint64_t free = DiskSpaceOf((dir_ / "small").string()).value().available;
  const std::uint64_t leavesTooLittle = free - 3000;  // 4000 bytes would pass it
  using Kind = SizeStop::Kind;
  const Case cases[] = {
      {"room enough", bounds(0, {}, {free - 5000, 0}), "/sized", 1, {}, "", ""},
      {"the length announced", bounds(0, {}, {leavesTooLittle, 0}), "/sized", 1, Kind::NoRoom,
       refused + "the server announces 4000 bytes; 4000 more would leave less than the " +
           std::to_string(leavesTooLittle) + " bytes that downloadReserve keeps free in " + (dir_ / "small").string(),
       ""},
      {"the signed size: no request", bounds(0, 4000, {leavesTooLittle, 0}), "/sized", 0, Kind::NoRoom,
       refused + "its signature names 4000 bytes; 4000 more would leave less", ""},
      {"no length: stopped where it is reached", bounds(0, {}, {leavesTooLittle, 0}), "/chunked", 1, Kind::NoRoom,
       stopped,
       ": " + (dir_ / "small").string() + " has less free space than the " + std::to_string(leavesTooLittle) +
           " bytes that downloadReserve keeps ("},
      {"a share of the file system", bounds(0, {}, {0, 100}), "/sized", 1, Kind::NoRoom, refused, ""},
  };
  for (const auto& c : cases) check(c, name);
}

TEST_F(DownFileTest, TheSha256IsTakenWhenAskedForAlsoOverAResumedPartAndKeptInTheSidecar) {
  const std::string content = bytesOf(700000);  // more than one digest block
  const std::string sha256 = test::Sha256Of(content);
  std::atomic<int> served{0};
  std::atomic<bool> well{false};
  Script server([&](const Script::Request& request) {
    // The first answer breaks off after some bytes, the next ones before any until the server is well.
    if (++served == 1) return rangeAnswer(request, content, kETag, 300001);
    return rangeAnswer(request, content, kETag, well ? std::nullopt : std::optional<std::size_t>(0));
  });
  const auto url = server.url("/pkg");
  struct Case {
    std::string label;
    ExpectedDigests expected;
    bool takeSha256;
    std::string sha256;  // what the download gives
  };
  const Case cases[] = {
      {"not asked for", {.md5 = md5Of(content)}, false, ""},
      {"asked for, the record names none", {.md5 = md5Of(content)}, true, sha256},
      {"the record names one", {.md5 = md5Of(content), .sha256 = sha256}, false, sha256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    served = 0;
    well = false;
    DownloadOptions o = options();
    o.expected = c.expected;
    o.takeSha256 = c.takeSha256;
    o.retry.attemptsWithoutProgress = 1;
    // The first answer breaks off: the call gives up and leaves the part, which the next call resumes.
    auto first = DownFile(name_, url, o);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_FALSE(first->complete);
    auto sidecar = ReadPartRecord(name_);
    ASSERT_TRUE(sidecar.has_value());
    EXPECT_EQ(sidecar->expected, c.expected);

    well = true;
    auto second = DownFile(name_, url, o);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->complete);
    EXPECT_EQ(second->md5, md5Of(content));
    EXPECT_EQ(second->sha256, c.sha256) << "the part on disk is digested once for every digest in use";
    EXPECT_EQ(server.requests().back().field("Range"), "bytes=300001-");
    std::filesystem::remove(name_);
  }
}

TEST_F(DownFileTest, APartIsResumedOnlyTowardsTheSameSha256) {
  Script server([&](const Script::Request& request) { return rangeAnswer(request, content_, kETag); });
  const auto url = server.url("/pkg");
  leavePart(name_, content_.substr(0, 1500),
            {.url = url,
             .validator = {Validator::Kind::ETag, "\"v1\""},
             .expected = {.md5 = md5Of(content_), .sha256 = test::Sha256Of("another package")},
             .total = 4000});
  DownloadOptions o = options(md5Of(content_));
  o.expected.sha256 = test::Sha256Of(content_);
  auto result = DownFile(name_, url, o);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->sha256, test::Sha256Of(content_));
  EXPECT_EQ(server.requests().back().field("Range"), std::nullopt) << "started over";
}

TEST_F(DownFileTest, TheStateFileShowsTheDownloadWhileItRunsAndNotAfter) {
  std::optional<utils::Json> seen;
  Script server([&](const Script::Request& request) {
    // The first answer breaks off half way; by the second request the board shows the first half.
    if (request.field("Range")) seen = Status().Snapshot()["download"];
    return rangeAnswer(request, content_, kETag, seen ? std::nullopt : std::optional<std::size_t>(2000));
  });
  auto result = DownFile(name_, server.url("/pkg"), options(md5Of(content_)));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["name"], name_);
  EXPECT_EQ((*seen)["bytes"], 2000);
  EXPECT_EQ((*seen)["total"], 4000);
  EXPECT_TRUE(Status().Snapshot()["download"].is_null());
}

}  // namespace
}  // namespace morva::file_do
