#include "softwareControl/reportDelivery.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "base/utf8.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"

namespace morva::softwareControl {
namespace {

using file_do::ReportKind;

// "install report of pkg 1.0 (result 1)", "start-up report": which report an entry is about.
std::string describe(ReportKind kind, const utils::JsonMap& report) {
  std::string text(file_do::ReportKindText(kind));
  if (kind != ReportKind::Install) return text;
  auto name = utils::TextMember(report, "sName");
  auto version = utils::TextMember(report, "sVersion");
  if (name && version) text += " of " + base::EscapeForLog(*name) + " " + base::EscapeForLog(*version);
  auto result = report.find("result");
  if (result != report.end()) text += " (result " + utils::ValueText(result->second) + ")";
  return text;
}

std::chrono::nanoseconds nextPause(std::chrono::nanoseconds pause) {
  return std::min<std::chrono::nanoseconds>(pause * 2, kLongestDeliveryPause);
}

std::string reportsText(std::size_t n) { return std::to_string(n) + (n == 1 ? " report" : " reports"); }

// Why a report is kept rather than delivered now.
enum class KeptFor {
  NotTaken,      // its attempt was not answered
  BehindOthers,  // reports kept before it go first
  NextPass,      // it waits for the next poll pass by design
};

// Keeps a report, with the entry that says why it waits; the failure's text when it cannot.
std::expected<std::uint64_t, std::string> keep(ReportKind kind, const utils::JsonMap& report, KeptFor why) {
  file_do::ReportOutbox& outbox = file_do::Outbox();
  const std::size_t ahead = outbox.Depth();
  auto kept = outbox.Keep(kind, report, std::chrono::system_clock::now());
  if (!kept) return kept;
  const std::string file = outbox.FileOf(*kept);
  switch (why) {
    case KeptFor::NotTaken:
      log::Warn("the " + describe(kind, report) + " is kept in " + file +
                ": the server did not take it; it is sent again before a later poll (" + reportsText(outbox.Depth()) +
                " kept)");
      break;
    case KeptFor::BehindOthers:
      log::Info("the " + describe(kind, report) + " waits in " + file + " behind " + reportsText(ahead) +
                " kept before it");
      break;
    case KeptFor::NextPass:
      log::Info("the " + describe(kind, report) + " waits in " + file + " for the next poll pass");
      break;
  }
  return kept;
}

// A report that the server did not take and that cannot be kept: one Error entry, and counted
// with the dropped ones, so that `morva status` shows it.
void lost(ReportKind kind, const utils::JsonMap& report, const std::string& why) {
  log::Error("the " + describe(kind, report) + " is lost: it cannot be kept for later (" + base::EscapeForLog(why) +
             ")");
  file_do::Outbox().CountLost();
}

}  // namespace

ReportDelivery::ReportDelivery(SteadyClock clock) : clock_(std::move(clock)) {}

void ReportDelivery::SendOrKeep(ReportKind kind, const utils::JsonMap& report, const ReportSender& send) {
  file_do::ReportOutbox& outbox = file_do::Outbox();
  if (!outbox.Opened()) {
    (void)send(report);
    return;
  }
  // A start-up report makes the kept ones needless, so it may go before them; nothing else may.
  const bool queued = kind == ReportKind::Startup ? outbox.HoldsOtherThan(ReportKind::Startup) : !outbox.Empty();
  if (queued) {
    keepOrSendNow(kind, report, /*forNextPass=*/false, send);
    return;
  }
  sendOrKeepAfterIt(kind, report, send);
}

void ReportDelivery::Queue(ReportKind kind, const utils::JsonMap& report, const ReportSender& send) {
  if (!file_do::Outbox().Usable()) {
    SendOrKeep(kind, report, send);
    return;
  }
  keepOrSendNow(kind, report, /*forNextPass=*/true, send);
}

void ReportDelivery::keepOrSendNow(ReportKind kind, const utils::JsonMap& report, bool forNextPass,
                                   const ReportSender& send) {
  auto kept = keep(kind, report, forNextPass ? KeptFor::NextPass : KeptFor::BehindOthers);
  if (!kept) {
    // Sent past the kept ones rather than lost: the server may well take it.
    log::Warn("the " + describe(kind, report) + " cannot wait in the outbox (" + base::EscapeForLog(kept.error()) +
              "): it is sent at once");
    sendOrKeepAfterIt(kind, report, send);
    return;
  }
  // The start-up reports kept before this one are superseded once this one is kept or delivered,
  // never while it may still be lost.
  if (kind == ReportKind::Startup) file_do::Outbox().SupersedeStartupReports(*kept);
}

void ReportDelivery::sendOrKeepAfterIt(ReportKind kind, const utils::JsonMap& report, const ReportSender& send) {
  file_do::ReportOutbox& outbox = file_do::Outbox();
  std::uint64_t supersedesBefore = std::numeric_limits<std::uint64_t>::max();
  if (send(report) == Delivery::NotAnswered) {
    // An attempt that failed like the others: the next pass does not try again at once.
    notBefore_ = clock_() + pause_;
    pause_ = nextPause(pause_);
    auto kept = keep(kind, report, KeptFor::NotTaken);
    if (!kept) {
      lost(kind, report, kept.error());
      return;
    }
    supersedesBefore = *kept;
  }
  if (kind == ReportKind::Startup) outbox.SupersedeStartupReports(supersedesBefore);
}

bool ReportDelivery::deliverOne(const file_do::KeptReport& report, const ReportSenders& senders) {
  const ReportSender& send = report.kind == ReportKind::Install ? senders.install : senders.startup;
  try {
    return send(report.body) == Delivery::Answered;
  } catch (const std::exception& e) {
    // An answer the report's kind cannot use is still the server's answer: the report is final.
    log::Error(std::string("服务端获取软件分发版本接口异常信息: \n ") + base::EscapeForLog(e.what()));
    return true;
  }
}

void ReportDelivery::DeliverKept(const ReportSenders& senders, const utils::Jitter& jitter) {
  file_do::ReportOutbox& outbox = file_do::Outbox();
  if (outbox.Empty()) return;
  const auto began = clock_();
  if (notBefore_ && began < *notBefore_) return;
  std::size_t delivered = 0;
  while (auto report = outbox.Oldest()) {
    if (clock_() - began >= kDeliveryBudget) {
      log::Info("kept reports: " + reportsText(delivered) + " delivered in this pass, " + reportsText(outbox.Depth()) +
                " left for the next");
      return;
    }
    if (!deliverOne(*report, senders)) {
      failed(*report, jitter);
      return;
    }
    const std::string file = outbox.FileOf(report->sequence);
    outbox.Remove(report->sequence);
    ++delivered;
    log::Info("the " + describe(report->kind, report->body) + " kept in " + file + " since " +
              file_do::StatusTime(report->made) + " is delivered; " + reportsText(outbox.Depth()) + " left");
  }
  PollAnswered();  // all delivered: the next report that fails starts from the first pause
}

void ReportDelivery::failed(const file_do::KeptReport& report, const utils::Jitter& jitter) {
  const std::chrono::nanoseconds pause = jitter.Spread(pause_);
  notBefore_ = clock_() + pause;
  pause_ = nextPause(pause_);
  log::Warn("the " + describe(report.kind, report.body) + " kept in " + file_do::Outbox().FileOf(report.sequence) +
            " is not delivered either; " + reportsText(file_do::Outbox().Depth()) + " kept, tried again after " +
            utils::SecondsText(pause) + ", or sooner once the server answers a poll");
}

void ReportDelivery::PollAnswered() {
  pause_ = kFirstDeliveryPause;
  notBefore_.reset();
}

namespace {
std::unique_ptr<ReportDelivery>& processDelivery() {
  static auto delivery = std::make_unique<ReportDelivery>();
  return delivery;
}
}  // namespace

ReportDelivery& KeptReportDelivery() { return *processDelivery(); }

void ResetKeptReportDeliveryForTest(ReportDelivery::SteadyClock clock) {
  processDelivery() = std::make_unique<ReportDelivery>(std::move(clock));
}

}  // namespace morva::softwareControl
