#pragma once
// What goes over the socket between the agent and its naming process. The process says
// kNamingReady once it has read the debug information; after that each request is a count and that
// many program counters, each answer the length of the rest and, for each program counter in
// order, its number of frames and each frame as a length and the text. Numbers are 32 bits in the
// machine's order: both ends are the same binary.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::log::stack {

// The most frames of one stack text, and of one program counter.
inline constexpr std::size_t kMaxFrames = 64;
inline constexpr char kNamingReady = 'R';

using Pcs = std::vector<std::uintptr_t>;
// The frames at one program counter: the function itself and those inlined into it, innermost
// first, each a FrameText.
using Frames = std::vector<std::string>;

// One frame: "function\n\tfile:line", "?" for an unknown file.
std::string FrameText(std::string_view function, const char* file, int line);

std::string EncodeRequest(const Pcs& pcs);
std::string EncodeAnswer(const std::vector<Frames>& named);
// The frames of as many program counters, at most `expected`, as an answer's body (what follows its
// length) holds in whole.
std::vector<Frames> DecodeFrames(std::string_view body, std::size_t expected);

// The socket's transport: each call continues short reads and writes and those a signal interrupts.
enum class Received { kAll, kTimedOut, kClosed };
// Reads exactly `size` bytes before the deadline, or says why not.
Received ReceiveSome(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);
bool ReceiveBefore(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);
// Never raises SIGPIPE: a peer that ended is a false.
bool SendAll(int fd, std::string_view bytes);

}  // namespace morva::log::stack
