#pragma once
// The data gateway sync loop: asks the management server for this terminal's data gateway, moves
// the collector to a new one, and starts the collector when no collector process runs (one start at
// a time; a start whose collector the next pass does not find gets one Warn entry). Runs on a
// task of its own for the life of the process; after start-up it is the only caller of the
// collector operations and the only writer of PathInfluxDB and of the collector's initialised mark.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "utils/pacing.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// The process probe: non-empty text when a process whose listing line holds the name runs.
using ProcessProbe = std::function<std::string(const std::string& name)>;

// The host part of a server address sent as requestDomain: the text between the first "//" and the
// next "//" (or the end), cut at its first ":"; empty when the address holds no "//".
std::string serverAddIPOf(const std::string& serverAddress);

// One cycle: lookup, switch to a new gateway, probe and start; returns the pause that should follow
// (SleepTime, its fraction dropped).
std::chrono::nanoseconds telegrafProgramPass(const ProcessProbe& probe);
std::chrono::nanoseconds telegrafProgramPass();  // with IsProcessExist

// Cycles until a stop is requested, the first at once, pausing through `sleeper` between them. With
// the "pollJitter" setting, the pauses are spread with draws from `random` and the first cycle waits
// a random part of SleepTime.
void TelegrafProgram(std::stop_token stop, const utils::Sleeper& sleeper = utils::SleepUnlessStopped,
                     utils::RandomSource random = utils::SeededRandomSource());

}  // namespace morva::softwareControl
