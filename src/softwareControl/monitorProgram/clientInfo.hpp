#pragma once
// The platform value (processor family and package format) and the client report sent at start.
// Both are start-up steps of the main task and run before any other task exists.
#include <string>
#include <string_view>

#include "softwareControl/reportDelivery.hpp"
#include "utils/json.hpp"

namespace morva::softwareControl {

// Start-up step: works out Frawork ("x86-deb", "arm-rpm", ...) from "uname -m " and the "type -t"
// probes for rpm and dpkg, sets it in memory, and rewrites ProgramPath + "conf/init.json" with only
// its "Frawork" changed. A file that cannot be read or is no JSON object is left alone.
void ChangeCpuArch();

// When the client report of this start goes to the server.
enum class StartupReportTiming {
  AtOnce,         // during start-up, unless kept reports wait before it
  WithFirstPoll,  // queued in the outbox, and so sent by the first poll pass just before its poll
};

// WithFirstPoll where pollJitter spreads the first poll (a whole percentage above 0), so that the
// reports of a fleet that starts at once are spread with its polls; AtOnce otherwise.
StartupReportTiming StartupReportTimingFor(int pollJitterPercent);

// Start-up step: the client report, sent at once or kept in the outbox when the server does not
// take it or other reports wait there (reportDelivery.hpp); WithFirstPoll queues it there.
void ReportClientInfo(StartupReportTiming timing = StartupReportTiming::AtOnce);

// One attempt at the client report: PUT to ServerAddress + APIContext +
// "/patch/software/terminalInfo", logging whether the answer was a JSON object; Answered when it was.
Delivery SendClientReport(const utils::JsonMap& report);

// The processor family of an "uname -m" answer: "arm", "mips64", "loong64" or "x86"; anything
// unknown counts as "arm".
std::string cpuFamily(std::string_view machine);

// The client report of this start: uniqueCode, clientType, frawork, tVersion and remark.
utils::JsonMap clientReport();

}  // namespace morva::softwareControl
