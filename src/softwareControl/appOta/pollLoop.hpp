#pragma once
// The distribution poll loop: asks the management server for this terminal's packages and hands
// every record to changeProgram. Runs on the main task for the life of the process.
#include <chrono>
#include <stop_token>
#include <string>

#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// The distribution list request for the current configuration and identifier.
std::string distributionListAddress();

// GETs the address and returns the body whatever the status; "error" (after logging the failure)
// when no answer arrived.
std::string getServerSoftWareVersion(const std::string& address);

// One pass: request, records handled; returns the pause that should follow.
std::chrono::nanoseconds monitorProgramPass();

// Passes until a stop is requested, pausing through `sleeper` between them.
void MonitorProgram(std::stop_token stop, const utils::Sleeper& sleeper = utils::SleepUnlessStopped);

}  // namespace morva::softwareControl
