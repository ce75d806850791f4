#include "utils/httpUtil.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/ascii.hpp"
#include "base/cHandle.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/clocks.hpp"
#include "utils/pacing.hpp"

namespace morva::utils {
namespace {

using EasyHandle = base::CHandle<CURL, curl_easy_cleanup>;
using HeaderList = base::CHandle<curl_slist, curl_slist_free_all>;

// libcurl's global set-up is not thread-safe on its own; a function-local static makes the first
// caller do it while the others wait.
void ensureCurlReady() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw std::runtime_error(curl_easy_strerror(initialised));
}

EasyHandle newHandle() {
  ensureCurlReady();
  EasyHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  return handle;
}

// The plain client's connection pool. libcurl does not support one connection cache shared by
// concurrent threads, so the pool keeps idle easy handles instead: each holds its live connections,
// and any thread may take one up. A handle keeps its connections across curl_easy_reset.
class HandlePool {
 public:
  EasyHandle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return newHandle();
  }

  void give(EasyHandle handle) {
    // Forget the options, which point at the finished request's buffers, but not the connections.
    curl_easy_reset(handle.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }

  void closeIdle() {
    std::vector<EasyHandle> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(idle_);
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<EasyHandle> idle_;  // guarded by mutex_
};

HandlePool& pool() {
  static HandlePool instance;
  return instance;
}

// A handle of the pool for the life of one request.
class PooledHandle {
 public:
  PooledHandle() : handle_(pool().take()) {}
  ~PooledHandle() { pool().give(std::move(handle_)); }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  EasyHandle handle_;
};

std::mutex gLimitsMutex;
HttpLimits gLimits;  // guarded by gLimitsMutex
std::atomic<bool> gSecureViaProxy{false};

enum class Variant { Plain, Secure };

Variant variantOf(const std::string& url) {
  return url.find("https") != std::string::npos ? Variant::Secure : Variant::Plain;
}

// "Name: value" of a header line without its line end; none for a line that holds no field.
std::optional<std::pair<std::string, std::string>> headerField(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{std::string(line.substr(0, colon)), std::string(base::TrimBlanks(line.substr(colon + 1)))};
}

// The request's own header lines ("Name: value") as libcurl takes them; an empty list for none.
std::expected<HeaderList, std::string> headerListOf(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return std::unexpected("out of memory");
    if (!list) list.reset(grown);
  }
  return list;
}

// The deadline of one answer read whole, from the request's start (AnswerDeadline).
struct AnswerClock {
  HttpLimits limits;
  std::string_view url;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::string> missed;  // why the deadline ended the transfer
};

// One request's state, shared with libcurl's callbacks.
struct Transfer {
  const AnswerHandler* onAnswer = nullptr;
  const BodyHandler* onBody = nullptr;
  AnswerClock* clock = nullptr;  // only for an answer read whole

  AnswerHead head;           // of the response whose header is being read
  bool hasLocation = false;  // that response names a place to go on to
  bool answered = false;     // the final response's header is complete
  bool stoppedByReader = false;
  std::optional<std::string> answerFailure;

  bool put = false;  // send `upload` as the body of a PUT
  std::string_view upload;
  std::size_t uploadOffset = 0;

  // False when the caller refuses the answer; the transfer then ends.
  bool beginAnswer() {
    answered = true;
    if (onAnswer == nullptr || !*onAnswer) return true;
    auto accepted = (*onAnswer)(head);
    if (!accepted) {
      answerFailure = accepted.error();
      return false;
    }
    return true;
  }
};

// Every response's header comes through here, including those of redirects and "100 Continue"; the
// answer begins with the header of the one response that libcurl does not go past.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.answered) return length;  // trailers
  std::string_view line(data, length);
  auto& head = transfer.head;
  if (line.starts_with("HTTP/")) {
    head = AnswerHead{.status = StatusOf(line), .fields = {}};
    transfer.hasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = head.status >= 100 && head.status < 200;
    const bool redirected = head.status >= 300 && head.status < 400 && transfer.hasLocation;
    if (!informational && !redirected && !transfer.beginAnswer()) return 0;
  } else if (auto field = headerField(line)) {
    if (base::AsciiEqualNoCase(field->first, "location")) transfer.hasLocation = !field->second.empty();
    head.fields.push_back(std::move(*field));
  }
  return length;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.answered && !transfer.beginAnswer()) return 0;
  if (transfer.onBody != nullptr && *transfer.onBody && !(*transfer.onBody)(std::string_view(data, length))) {
    transfer.stoppedByReader = true;
    return 0;
  }
  return length;
}

size_t onUploadRead(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, transfer.upload.size() - transfer.uploadOffset);
  std::copy_n(transfer.upload.data() + transfer.uploadOffset, n, buffer);
  transfer.uploadOffset += n;
  return n;
}

// The rates and sizes handed to libcurl are its 64-bit curl_off_t on every processor, 32-bit ARM
// included (its headers fix the type; off_t does not enter).
static_assert(sizeof(curl_off_t) == 8, "libcurl's sizes are 64 bits");

// A redirect that keeps the method sends the body again from its start.
int onUploadSeek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > transfer.upload.size())
    return CURL_SEEKFUNC_FAIL;
  transfer.uploadOffset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl asks about once a second, and whenever bytes arrive: an answer read whole that has fallen
// behind its deadline ends here.
int onProgress(void* user, curl_off_t, curl_off_t arrived, curl_off_t, curl_off_t) {
  AnswerClock& clock = *static_cast<Transfer*>(user)->clock;
  const auto bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(0, arrived));
  const auto elapsed = std::chrono::steady_clock::now() - clock.started;
  if (elapsed <= AnswerDeadline(clock.limits, bytes)) return 0;
  clock.missed = fmt::format("answer of {} given up after {} with {} bytes: too slow for its deadline", clock.url,
                             SecondsText(elapsed), bytes);
  return 1;
}

// What a request sets besides its address and callbacks.
struct RequestShape {
  HttpLimits limits = GetHttpLimits();
  curl_slist* headers = nullptr;
  std::uint64_t maxBytesPerSecond = 0;  // 0: no cap
  std::uint64_t lowSpeed = 1;           // the bytes a second that must move over the stall limit
  std::optional<std::chrono::milliseconds> timeLimit;
};

struct Outcome {
  bool answered = false;
  bool complete = false;  // the body was read to its end, or the reader had all it wanted
  bool tooSlow = false;   // the low-speed limit ended it
  std::string failure;    // the transport failure's text when not complete
  AnswerHead head;
};

// Both libcurl limits end a transfer with CURLE_OPERATION_TIMEDOUT; the time limit is the one that
// ended it when that much time has gone by.
bool endedByLowSpeed(CURLcode code, const RequestShape& shape, std::chrono::steady_clock::duration elapsed) {
  return code == CURLE_OPERATION_TIMEDOUT && !(shape.timeLimit && elapsed >= *shape.timeLimit);
}

// Runs one request on the handle. Fails with the failure's text when no answer arrived, or with the
// caller's own failure when it refused the answer.
std::expected<Outcome, std::string> perform(CURL* handle, const std::string& url, Variant variant, Transfer& transfer,
                                            const RequestShape& shape) {
  char errorText[CURL_ERROR_SIZE] = {};
  const auto connectMs = static_cast<long>(shape.limits.connect.count());
  const auto stallSeconds =
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, (shape.limits.stall.count() + 999) / 1000));

  // Addresses are joined from configuration and identifier texts without escaping; a blank (as in
  // a firmware serial "To Be Filled By O.E.M.") would make the address unusable, so it travels as
  // %20. Nothing else of the address is changed.
  std::string address;
  for (char c : url) address += c == ' ' ? std::string("%20") : std::string(1, c);
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  // A server that accepts and then goes silent, or trickles, must not hold the calling loop for ever.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint64_t>(1, shape.lowSpeed)));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  // 0 would mean no limit.
  if (shape.timeLimit)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, shape.timeLimit->count())));
  if (transfer.clock != nullptr) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  // A proxy's answer to CONNECT is not the server's answer.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // "" also ignores the environment's proxy variables.
  if (variant == Variant::Secure && !gSecureViaProxy.load()) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (shape.headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, shape.headers);
  if (shape.maxBytesPerSecond > 0)
    curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(shape.maxBytesPerSecond));
  if (transfer.put) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);  // PUT
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, onUploadRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, onUploadSeek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.upload.size()));
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(handle);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (transfer.answerFailure) return std::unexpected(*transfer.answerFailure);
  if (code == CURLE_OK && !transfer.answered && !transfer.beginAnswer())
    return std::unexpected(*transfer.answerFailure);

  std::string failure;
  if (code != CURLE_OK) {
    failure = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
    while (!failure.empty() && (failure.back() == '\n' || failure.back() == '\r')) failure.pop_back();
  }
  if (transfer.clock != nullptr && transfer.clock->missed) failure = *transfer.clock->missed;
  if (!transfer.answered) return std::unexpected(failure);
  return Outcome{.answered = true,
                 .complete = code == CURLE_OK || transfer.stoppedByReader,
                 .tooSlow = endedByLowSpeed(code, shape, elapsed),
                 .failure = failure,
                 .head = std::move(transfer.head)};
}

// Runs the request on the variant's client: a pooled handle, or one made for this request alone.
std::expected<Outcome, std::string> performOn(Variant variant, const std::string& url, Transfer& transfer,
                                              const RequestShape& shape) {
  if (variant == Variant::Plain) {
    PooledHandle handle;
    return perform(handle.get(), url, variant, transfer, shape);
  }
  EasyHandle handle = newHandle();
  return perform(handle.get(), url, variant, transfer, shape);
}

// Runs the request, gathers its body into `body` and returns the answer's head. An answer that
// does not arrive whole (cut short, past its deadline, or growing past the answer limit) fails the
// request: a part of a list or a JSON object is no answer.
std::expected<AnswerHead, std::string> performCollecting(Variant variant, const std::string& url, std::string& body,
                                                         Transfer transfer = {}, curl_slist* headers = nullptr) {
  RequestShape shape;
  shape.headers = headers;
  const std::size_t limit = shape.limits.answer;
  // libcurl's own limit is the longest any answer within the size limit may take; the clock ends a
  // slower one sooner.
  shape.timeLimit = AnswerDeadline(shape.limits, limit);
  AnswerClock clock{.limits = shape.limits, .url = url, .started = std::chrono::steady_clock::now(), .missed = {}};
  transfer.clock = &clock;
  bool tooLarge = false;
  const BodyHandler collect = [&](std::string_view piece) {
    if (piece.size() > limit - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  transfer.onBody = &collect;
  auto outcome = performOn(variant, url, transfer, shape);
  if (tooLarge) {
    body.clear();
    body.shrink_to_fit();
    return std::unexpected(fmt::format("answer of {} refused: larger than {} bytes", url, limit));
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->complete) return std::unexpected(outcome->failure);
  return std::move(outcome->head);
}

// A capped stream runs at its cap at best: its floor lies at half the cap at most, so that a
// download held to a low downloadRate is not taken for a trickle.
std::uint64_t streamFloorOf(const HttpLimits& limits, std::uint64_t cap) {
  const std::uint64_t floor = std::max<std::uint64_t>(1, limits.streamFloor);
  return cap == 0 ? floor : std::min(floor, std::max<std::uint64_t>(1, cap / 2));
}

std::optional<JsonMap> getJson(const std::string& url, Variant variant) {
  std::string body;
  auto outcome = performCollecting(variant, url, body);
  if (!outcome) {
    log::Error(base::EscapeForLog(outcome.error()));
    WarnOfClockAfterCertificateFailure(outcome.error());
    return std::nullopt;
  }
  return ParseJsonObject(body);
}

std::expected<std::string, std::string> putJson(const std::string& url, const JsonMap& body, Variant variant,
                                                std::string_view debugLabel) {
  auto text = MarshalJson(Json(body), JsonLayout::Compact);
  if (!text) {
    log::Error(base::EscapeForLog(text.error()));
    return std::unexpected(text.error());
  }
  // "Expect:": libcurl would otherwise hold larger bodies back for a "100 Continue" that many servers
  // never send.
  auto headers = headerListOf({"Content-Type: application/json;charset=utf-8", "Expect:"});
  if (!headers) {
    log::Error(headers.error());
    return std::unexpected(headers.error());
  }

  std::string answer;
  Transfer transfer;
  transfer.put = true;
  transfer.upload = *text;
  auto outcome = performCollecting(variant, url, answer, transfer, headers->get());
  if (!outcome) {
    log::Error(base::EscapeForLog(outcome.error()));
    WarnOfClockAfterCertificateFailure(outcome.error());
    return std::unexpected(outcome.error());
  }
  log::Debug(std::string(debugLabel) + base::EscapeForLog(answer));
  return answer;
}

}  // namespace

std::chrono::milliseconds AnswerDeadline(const HttpLimits& limits, std::uint64_t arrived) {
  const std::uint64_t past = arrived > limits.answerFreeBytes ? arrived - limits.answerFreeBytes : 0;
  const std::uint64_t perSecond = std::max<std::uint64_t>(1, limits.answerBytesPerExtraSecond);
  return limits.answerTime + std::chrono::milliseconds(past * 1000 / perSecond);
}

HttpLimits GetHttpLimits() {
  std::lock_guard lock(gLimitsMutex);
  return gLimits;
}

void SetHttpLimitsForTest(HttpLimits limits) {
  std::lock_guard lock(gLimitsMutex);
  gLimits = limits;
}

void SetSecureViaProxy(bool viaProxy) { gSecureViaProxy.store(viaProxy); }

bool SecureViaProxy() { return gSecureViaProxy.load(); }

void CloseIdleConnections() { pool().closeIdle(); }

std::optional<JsonMap> GetHttp(const std::string& url) {
  if (variantOf(url) == Variant::Secure) return getHttps(url);
  return getJson(url, Variant::Plain);
}

std::optional<JsonMap> getHttps(const std::string& url) { return getJson(url, Variant::Secure); }

std::expected<std::string, std::string> PutJson(const std::string& url, const JsonMap& body) {
  if (variantOf(url) == Variant::Secure) return putHttpsJson(url, body);
  return putJson(url, body, Variant::Plain, "PutJson response body:");
}

std::expected<std::string, std::string> putHttpsJson(const std::string& url, const JsonMap& body) {
  return putJson(url, body, Variant::Secure, "putHttpsJson response body:");
}

std::expected<Answer, std::string> GetBody(const std::string& url, const std::vector<std::string>& headers) {
  auto list = headerListOf(headers);
  if (!list) return std::unexpected(list.error());
  Answer answer;
  auto head = performCollecting(Variant::Plain, url, answer.body, Transfer{}, list->get());
  if (!head) return std::unexpected(head.error());
  answer.head = std::move(*head);
  return answer;
}

std::expected<StreamEnd, std::string> StreamGet(const std::string& url, const AnswerHandler& onAnswer,
                                                const BodyHandler& onBody, const StreamRequest& request) {
  auto headers = headerListOf(request.headers);
  if (!headers) return std::unexpected(headers.error());
  Transfer transfer;
  transfer.onAnswer = &onAnswer;
  transfer.onBody = &onBody;
  RequestShape shape;
  shape.headers = headers->get();
  shape.maxBytesPerSecond = request.maxBytesPerSecond;
  shape.lowSpeed = streamFloorOf(shape.limits, request.maxBytesPerSecond);
  shape.timeLimit = request.timeLimit;
  auto outcome = performOn(Variant::Plain, url, transfer, shape);
  if (!outcome) return std::unexpected(outcome.error());
  StreamEnd end{.head = std::move(outcome->head),
                .complete = outcome->complete && !transfer.stoppedByReader,
                .tooSlow = outcome->tooSlow,
                .failure = outcome->failure};
  if (transfer.stoppedByReader) end.failure = "the reader ended the transfer";
  return end;
}

}  // namespace morva::utils
