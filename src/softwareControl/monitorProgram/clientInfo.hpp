#pragma once
// The platform value (processor family and package format) and the client report sent at start.

namespace morva::softwareControl {

// Start-up step: works out Frawork and stores it in memory and in "conf/init.json".
void ChangeCpuArch();

// Start-up step: reports the terminal to the management server.
void ReportClientInfo();

}  // namespace morva::softwareControl
