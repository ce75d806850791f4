#pragma once
// The distribution poll loop: asks the management server for this terminal's packages and hands
// every record to changeProgram. Runs on the main task for the life of the process.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "softwareControl/appOta/changeProgram.hpp"
#include "utils/httpUtil.hpp"
#include "utils/json.hpp"
#include "utils/pacing.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// The distribution list request for the current configuration and identifier.
std::string distributionListAddress();

// GETs the address, with header lines of its own (a conditional poll's), and returns the answer
// whatever the status; the body "error" with an empty head (after logging the failure) when no whole
// answer arrived: none, or one cut short or too slow for its deadline (utils::HttpLimits), since a
// part of the list is no list.
utils::Answer getServerSoftWareVersion(const std::string& address, const std::vector<std::string>& headers = {});

using RecordHandler = std::function<RecordOutcome(const utils::Json&, DistributionPass&)>;

// One pass: the reports kept in the outbox (reportDelivery.hpp), then the request, each record
// through `handleRecord`; returns the pause that should follow, that of the list handled, spread by
// `jitter` and at least as long as a busy server's Retry-After (from the list's answer or a
// record's download, the longest of them). A list (a JSON object, empty or not, or the remembered
// one a 304 stands for) counts as the server's answer for the outbox. A list that came with a
// validator is remembered (rememberedList.hpp): the next poll of the same address asks whether it
// changed, and a 304 hands the remembered list to the records as if it had come again.
std::chrono::nanoseconds monitorProgramPass(const utils::Jitter& jitter = {},
                                            const RecordHandler& handleRecord = changeProgram);

// Passes until a stop is requested, pausing through `sleeper` between them. With the "pollJitter"
// setting, the pauses are spread with draws from `random` and the first pass waits a random part
// of SleepTime; without it the first pass runs at once.
void MonitorProgram(std::stop_token stop, const utils::Sleeper& sleeper = utils::SleepUnlessStopped,
                    utils::RandomSource random = utils::SeededRandomSource());

}  // namespace morva::softwareControl
