#include "softwareControl/appOta/pollLoop.hpp"

#include <ctime>
#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "softwareControl/appOta/rememberedList.hpp"
#include "softwareControl/appOta/report.hpp"
#include "softwareControl/appOta/staleParts.hpp"
#include "softwareControl/monitorProgram/clientInfo.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "softwareControl/reportDelivery.hpp"
#include "utils/clocks.hpp"

namespace morva::softwareControl {
namespace {

constexpr std::chrono::seconds kAfterNoAnswer{300};
constexpr std::chrono::seconds kAfterEmptyList{600};

// The longest wait that a busy server asked for during a pass, and which answer asked for it.
struct BusyServer {
  std::chrono::seconds retryAfter{0};
  std::string answer;  // for the log: "503 to the list request"
};

void keepLongest(std::optional<BusyServer>& busy, std::optional<std::chrono::seconds> retryAfter, std::string answer) {
  // A wait of nothing asks for nothing: the pass's own pause comes first anyway.
  if (!retryAfter || *retryAfter <= std::chrono::seconds::zero()) return;
  if (busy && busy->retryAfter >= *retryAfter) return;
  busy = BusyServer{*retryAfter, std::move(answer)};
}

void warnOfBusyServer(const BusyServer& busy) {
  std::string message =
      "the server is busy (" + busy.answer + "): Retry-After " + utils::SecondsText(busy.retryAfter) + " is obeyed";
  if (busy.retryAfter > utils::kLongestRetryAfter)
    message += " for " + utils::SecondsText(utils::kLongestRetryAfter) + " only, the longest wait the agent grants";
  log::Warn(message);
}

// The pause after the pass; the state file learns when the next poll is due.
std::chrono::nanoseconds pauseAfterPass(const utils::Jitter& jitter, const utils::BasePause& base,
                                        const std::optional<BusyServer>& busy) {
  if (busy) warnOfBusyServer(*busy);
  auto pause = utils::LoggedPauseAfter(jitter, base, busy ? std::optional(busy->retryAfter) : std::nullopt, "poll");
  file_do::Status().NextPollAt(std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(pause));
  return pause;
}

// What the list's answer came to, for the state file: a busy server's answer counts as such even
// when its body held records.
void notePoll(const utils::Answer& answer, std::size_t records, const std::optional<BusyServer>& busy,
              bool notModified = false) {
  using file_do::PollOutcome;
  PollOutcome outcome = answer.body == "error" ? PollOutcome::NoAnswer
                        : busy                 ? PollOutcome::RetryAfter
                        : notModified          ? PollOutcome::NotModified
                        : records == 0         ? PollOutcome::Empty
                                               : PollOutcome::Records;
  file_do::Status().PollDone(std::chrono::system_clock::now(), outcome, records,
                             busy ? std::optional(busy->retryAfter) : std::nullopt);
}

void logNotModified(const RememberedList& remembered, std::size_t records) {
  log::Info("distribution list not modified (304 to " + utils::ConditionHeaderOf(remembered.validator) +
            "): the remembered list of " + std::to_string(records) + (records == 1 ? " record" : " records") +
            " goes through the package procedure again");
}

}  // namespace

std::string distributionListAddress() {
  const auto& s = file_do::Settings();
  const auto& live = file_do::Live();
  std::string address = live.ServerAddress.Get() + s.APIContext + s.GetSoftWare + "?frawork=" + live.Frawork.Get() +
                        "&version=" + s.Con.Version + "&uniqueId=";
  std::string identifier = GetUniqIdentify();
  if (!identifier.empty()) address += "&mac=" + identifier;
  return address + "&ClientType=" + s.ClientUsedType;
}

utils::Answer getServerSoftWareVersion(const std::string& address, const std::vector<std::string>& headers) {
  auto answer = utils::GetBody(address, headers);
  if (!answer) {
    log::Error(base::EscapeForLog(answer.error()));
    utils::WarnOfClockAfterCertificateFailure(answer.error());
    return {.head = {}, .body = "error"};
  }
  return std::move(*answer);
}

std::chrono::nanoseconds monitorProgramPass(const utils::Jitter& jitter, const RecordHandler& handleRecord) {
  // Reports kept while the server was away go first, in the order they were made, and before the
  // reports this pass may make.
  KeptReportDelivery().DeliverKept({.install = SendInstallReport, .startup = SendClientReport}, jitter);
  std::string address = distributionListAddress();
  log::Info("软件分发服务地址: " + base::EscapeForLog(address));
  const RememberedList* remembered = RememberedListFor(address);
  utils::Answer answer = getServerSoftWareVersion(address, ListConditionFor(address));
  std::optional<BusyServer> busy;
  // The body is handled as any other: a busy server's list still counts, its error page is no list.
  keepLongest(busy, utils::RetryAfterOf(answer.head, std::time(nullptr)),
              std::to_string(answer.head.status) + " to the list request");
  if (answer.body == "error") {
    log::Error("获取分发软件补丁异常！");
    notePoll(answer, 0, busy);
    file_do::UpgradeWatch().NotePoll(false, false);
    return pauseAfterPass(jitter, {kAfterNoAnswer, "300 s after no answer"}, busy);
  }
  // A 304 to the remembered list's condition: the pass goes on with that list, as if it had come
  // again. Any other answer is remembered when it is a list with a validator.
  const bool notModified = answer.head.status == 304 && remembered != nullptr;
  if (notModified) answer.body = remembered->body;
  std::optional<utils::JsonMap> list = utils::ParseJsonObject(answer.body);
  if (!notModified) RememberListAnswer(address, answer.head, answer.body, list.has_value());
  if (list) {
    RemoveStalePartsOnce(*list);          // the first answered poll: see staleParts.hpp
    KeptReportDelivery().PollAnswered();  // a 304 too: the server answered
  }
  utils::JsonMap records = list ? std::move(*list) : utils::JsonMap{};
  notePoll(answer, records.size(), busy, notModified);
  std::string().swap(answer.body);  // the list may be megabytes: its text goes before the records are handled
  // A 304 pass says so, and then logs the list as a pass with the whole answer does.
  if (notModified) logNotModified(*remembered, records.size());
  log::Info("软件信息: " + utils::LogValueText(records, log::kMaxMessageBytes));
  if (records.empty()) {
    file_do::UpgradeWatch().NotePoll(true, false);
    return pauseAfterPass(jitter, {kAfterEmptyList, "600 s after an empty list"}, busy);
  }
  DistributionPass pass;
  for (const auto& [name, record] : records)
    keepLongest(busy, handleRecord(record, pass).retryAfter, "a download answered 429 or 503");
  file_do::UpgradeWatch().NotePoll(true, !records.empty());
  return pauseAfterPass(jitter, file_do::SleepBase(), busy);
}

void MonitorProgram(std::stop_token stop, const utils::Sleeper& sleeper, utils::RandomSource random) {
  const utils::Jitter jitter{file_do::PollJitterPercent(), std::move(random)};
  // Right after its own upgrade the agent polls at once: the guard waits for that poll, and the
  // fleet's upgrade has already spread the agents' starts.
  const std::chrono::nanoseconds splay = file_do::UpgradeWatch().Watched()
                                             ? std::chrono::nanoseconds::zero()
                                             : utils::LoggedSplay(jitter, file_do::SleepBase(), "poll");
  file_do::Status().NextPollAt(std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(splay));
  utils::RunEvery(
      stop, [&] { return monitorProgramPass(jitter); }, sleeper, splay);
}

}  // namespace morva::softwareControl
