#pragma once
// The watcher that follows the management server when the platform moves it.

namespace morva::softwareControl {

// Task: asks the server for its current address and follows a move; never returns.
void MonitorServerAdd();

}  // namespace morva::softwareControl
