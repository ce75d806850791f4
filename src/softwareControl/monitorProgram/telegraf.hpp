#pragma once
// The metrics collector: its settings file, the rendering of its configuration, its stop and start,
// and the loop that keeps it on the data gateway the server names and running.

namespace morva::softwareControl {

// Start-up step (and on a gateway change): stop, render the configuration, start.
void InitTelegraf();

// Task: keeps the collector on the current data gateway and running; never returns.
void TelegrafProgram();

}  // namespace morva::softwareControl
