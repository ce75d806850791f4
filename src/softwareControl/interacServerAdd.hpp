#pragma once
// The watcher that follows the management server when the platform moves it: the server names its
// own current address in the dictionary item "clientServerAddress"; a different one is taken into
// memory at once, written into "conf/init.json", and the agent asks the service manager for a
// restart. Runs on a task of its own; ServerAddress is read and replaced whole as a live value.
#include <chrono>
#include <stop_token>

#include "utils/pacing.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// One check; every outcome is logged at Info.
void changeServerAdd();

// One check between its two log lines; returns the pause that should follow (ten times SleepTime,
// the fraction dropped).
std::chrono::nanoseconds monitorServerAddPass();

// Checks until a stop is requested, the first at once, pausing through `sleeper` between them. With
// the "pollJitter" setting, the pauses are spread with draws from `random` and the first check waits
// a random part of its pause.
void MonitorServerAdd(std::stop_token stop, const utils::Sleeper& sleeper = utils::SleepUnlessStopped,
                      utils::RandomSource random = utils::SeededRandomSource());

}  // namespace morva::softwareControl
