/*
 * Packs program counters and frame texts into length-prefixed byte strings, unpacks them, and
 * moves bytes over a socket. EncodeAnswer puts the body's length in front, so a reader can fetch
 * four bytes, then exactly that many more, and pass those to DecodeFrames. Nothing here keeps
 * state: descriptor, buffer and deadline are the caller's.
 */
#include "log/stackNamingProtocol.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace morva::log::stack {
namespace {

void appendNumber(std::string& out, std::uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

bool takeNumber(std::string_view& in, std::uint32_t& n) {
  // On false the view is left as it was.
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  return true;
}

std::string encodeFrames(const std::vector<Frames>& named) {
  std::string out;
  for (const auto& frames : named) {
    appendNumber(out, static_cast<std::uint32_t>(frames.size()));
    for (const auto& frame : frames) {
      appendNumber(out, static_cast<std::uint32_t>(frame.size()));
      out += frame;
    }
  }
  return out;
}

}  // namespace

std::string FrameText(std::string_view function, const char* file, int line) {
  return std::string(function) + "\n\t" + (file ? file : "?") + ':' + std::to_string(line);
}

std::string EncodeRequest(const Pcs& pcs) {
  std::string request;
  appendNumber(request, static_cast<std::uint32_t>(pcs.size()));
  // Counters go at pointer width, unlike the 32-bit count: two of them make 4 + 16 = 20 bytes on a
  // 64-bit machine.
  request.append(reinterpret_cast<const char*>(pcs.data()), pcs.size() * sizeof(std::uintptr_t));
  return request;
}

std::string EncodeAnswer(const std::vector<Frames>& named) {
  std::string body = encodeFrames(named);
  std::string answer;
  // One counter with the single frame "ab" gives a body of 4 + 4 + 2 = 10 bytes, so 14 in all.
  appendNumber(answer, static_cast<std::uint32_t>(body.size()));
  answer += body;
  return answer;
}

std::vector<Frames> DecodeFrames(std::string_view body, std::size_t expected) {
  std::vector<Frames> named;
  while (named.size() < expected) {
    std::uint32_t count = 0;
    if (!takeNumber(body, count) || count > kMaxFrames) break;
    Frames frames;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t size = 0;
      // Compared with what remains after the length itself. Returning here drops the half-read
      // frames, so entry i still belongs to the i-th counter asked for.
      if (!takeNumber(body, size) || size > body.size()) return named;
      frames.emplace_back(body.substr(0, size));
      body.remove_prefix(size);
    }
    named.push_back(std::move(frames));
  }
  return named;
}

Received ReceiveSome(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever; at 0 it still picks up bytes that have
    // already arrived.
    auto waitMs = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    int n = ::poll(&ready, 1, static_cast<int>(waitMs));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Received::kTimedOut;
    if (n < 0) return Received::kClosed;
    ssize_t got = ::recv(fd, into, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // A hang-up also wakes poll, and shows here as 0.
    if (got <= 0) return Received::kClosed;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return Received::kAll;
}

bool ReceiveBefore(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  return ReceiveSome(fd, into, size, deadline) == Received::kAll;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Part of the bytes may already have gone out.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace morva::log::stack
