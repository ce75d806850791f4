#pragma once
// How the reports to the management server (the install report, the client report at start) get
// there although the server may be away: a report that gets no answer, or an answer that is no JSON
// object (a proxy's or a gateway's page), is kept in the outbox (file_do/outbox.hpp) and sent again
// before a later poll, oldest first, until the server answers it with a JSON object, which is
// final whatever it says. While the outbox holds reports, a new one is queued behind them and
// never sent past them; a newer start-up report supersedes a kept one.
//
// Main task only, like the outbox.
#include <chrono>
#include <functional>

#include "file_do/outbox.hpp"
#include "utils/json.hpp"
#include "utils/pacing.hpp"

namespace morva::softwareControl {

// What became of one attempt to send a report.
enum class Delivery {
  Answered,     // a JSON object came back: the report is final
  NotAnswered,  // no answer, or no JSON object: the report is kept for later
};

// One attempt, with the log entries of the report's own kind. May throw for an answer that the
// kind treats as a fault (an install report's answer without a numeric "code"): that answer is
// final too.
using ReportSender = std::function<Delivery(const utils::JsonMap& report)>;

// The attempt of each kind, for the reports kept.
struct ReportSenders {
  ReportSender install;
  ReportSender startup;
};

// The pause between failed deliveries: 30 s, doubling up to 30 min.
inline constexpr std::chrono::seconds kFirstDeliveryPause{30};
inline constexpr std::chrono::seconds kLongestDeliveryPause{30 * 60};
// A pass starts no further delivery after this long, so that the poll is never held up by more
// than that and one request's HTTP limits.
inline constexpr std::chrono::seconds kDeliveryBudget{5};

class ReportDelivery {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ReportDelivery(SteadyClock clock = [] { return std::chrono::steady_clock::now(); });

  // A new report: sent at once through `send` while the outbox holds no report it would pass (a
  // start-up report passes only kept start-up reports, which it supersedes), kept when that
  // attempt is not answered (a failed attempt like any other: the pause runs from it); otherwise
  // queued behind the kept ones. A store that was never opened keeps nothing: the report is sent,
  // as before there was an outbox. A sender's fault reaches the caller.
  void SendOrKeep(file_do::ReportKind kind, const utils::JsonMap& report, const ReportSender& send);

  // A new report that waits for the next DeliverKept instead of being sent now: kept behind the
  // kept ones (a start-up report superseding the start-up reports kept before it). A store that
  // cannot keep it (never opened, or unusable) leaves it to SendOrKeep, which sends it at once.
  void Queue(file_do::ReportKind kind, const utils::JsonMap& report, const ReportSender& send);

  // Before a poll: unless a failed delivery's pause still runs, sends the kept reports oldest
  // first, each removed once answered, until one is not answered (the pause then grows), the
  // outbox is empty, or kDeliveryBudget has passed. The pause is spread by `jitter`. A sender's
  // fault is logged as the record safety net logs it, and the report is final.
  void DeliverKept(const ReportSenders& senders, const utils::Jitter& jitter);

  // The server answered a poll: kept reports are tried at the next pass, and the pause starts
  // again from kFirstDeliveryPause.
  void PollAnswered();

 private:
  // Keeps a new report for later (behind kept ones, or `forNextPass`); one that cannot be kept is
  // sent at once instead.
  void keepOrSendNow(file_do::ReportKind kind, const utils::JsonMap& report, bool forNextPass,
                     const ReportSender& send);
  // Sends a new report, and keeps it when the server does not take it.
  void sendOrKeepAfterIt(file_do::ReportKind kind, const utils::JsonMap& report, const ReportSender& send);
  // One kept report's attempt; whether it is final.
  bool deliverOne(const file_do::KeptReport& report, const ReportSenders& senders);
  void failed(const file_do::KeptReport& report, const utils::Jitter& jitter);

  SteadyClock clock_;
  std::chrono::nanoseconds pause_{kFirstDeliveryPause};
  std::optional<std::chrono::steady_clock::time_point> notBefore_;
};

// The process's delivery, beside file_do::Outbox().
ReportDelivery& KeptReportDelivery();
// A new one in its place, with this clock. For tests, while no agent task runs.
void ResetKeptReportDeliveryForTest(ReportDelivery::SteadyClock clock = [] {
  return std::chrono::steady_clock::now();
});

}  // namespace morva::softwareControl
