#pragma once
// The pause between passes of the agent's loops. Tests replace it so that a loop never waits for
// real time.
#include <chrono>
#include <functional>

namespace morva::utils {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Pauses the calling thread through the current sleeper (the real clock unless replaced).
void Pause(std::chrono::nanoseconds duration);

// Replaces the sleeper for every loop; an empty function restores the real one. Not for use while
// loops run on other threads.
void SetSleeper(Sleeper sleeper);

}  // namespace morva::utils
