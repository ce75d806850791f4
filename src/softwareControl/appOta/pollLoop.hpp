#pragma once
// The distribution poll loop: asks the management server for this terminal's packages and hands
// every record to changeProgram. Runs on the main task for the life of the process.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "softwareControl/appOta/changeProgram.hpp"
#include "utils/httpUtil.hpp"
#include "utils/json.hpp"
#include "utils/pacing.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// The distribution list request for the current configuration and identifier.
std::string distributionListAddress();

// GETs the address and returns the answer whatever the status; the body "error" with an empty head
// (after logging the failure) when no whole answer arrived: none, or one cut short or too slow for
// its deadline (utils::HttpLimits), since a part of the list is no list.
utils::Answer getServerSoftWareVersion(const std::string& address);

using RecordHandler = std::function<RecordOutcome(const utils::Json&, DistributionPass&)>;

// One pass: the reports kept in the outbox (reportDelivery.hpp), then the request, each record
// through `handleRecord`; returns the pause that should follow, spread by `jitter` and at least as
// long as a busy server's Retry-After (from the list's answer or a record's download, the longest
// of them). A list (a JSON object, empty or not) counts as the server's answer for the outbox.
std::chrono::nanoseconds monitorProgramPass(const utils::Jitter& jitter = {},
                                            const RecordHandler& handleRecord = changeProgram);

// Passes until a stop is requested, pausing through `sleeper` between them. With the "pollJitter"
// setting, the pauses are spread with draws from `random` and the first pass waits a random part
// of SleepTime; without it the first pass runs at once.
void MonitorProgram(std::stop_token stop, const utils::Sleeper& sleeper = utils::SleepUnlessStopped,
                    utils::RandomSource random = utils::SeededRandomSource());

}  // namespace morva::softwareControl
