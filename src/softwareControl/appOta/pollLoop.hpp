#pragma once
// The distribution poll loop: asks the management server for this terminal's packages and hands
// every record to changeProgram. Runs on the main task for the life of the process.
#include <chrono>
#include <string>

namespace morva::softwareControl {

// The distribution list request for the current configuration and identifier.
std::string distributionListAddress();

// GETs the address and returns the body whatever the status; "error" (after logging the failure)
// when no answer arrived.
std::string getServerSoftWareVersion(const std::string& address);

// One pass: request, records handled; returns the pause that should follow.
std::chrono::nanoseconds monitorProgramPass();

// Passes for ever, pausing through utils::Pause between them.
[[noreturn]] void MonitorProgram();

}  // namespace morva::softwareControl
