// Stack texts without a resident symbol table.
//
// Reading the debug information that names a frame costs megabytes (the binary's debug sections
// and the tables built from them, and those of every library whose debug symbols the machine
// carries). The agent keeps none of it: the calling thread collects its program counters, those
// named before come from a small cache, and the others are named by the naming process
// (stackNaming.hpp), which holds that memory while it lives and ends when no naming was asked for
// a while. Errors come from few call sites, so after the first few entries the cache names nearly
// every frame.
#include <unwind.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"
#include "log/stackNaming.hpp"
#include "log/stackNamingProtocol.hpp"

namespace morva::log {
namespace {

using stack::Frames;
using stack::kMaxFrames;
using stack::Pcs;

// Program counters remembered with their frames; the cache starts over when it is full.
constexpr std::size_t kMaxCachedPcs = 1024;

struct PcCollect {
  Pcs pcs;
  std::size_t skip;
};

_Unwind_Reason_Code collectPc(_Unwind_Context* context, void* data) {
  auto& collect = *static_cast<PcCollect*>(data);
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address points past the call: step back into it, so that the line is the call's.
  if (beforeInstruction == 0) --pc;
  if (collect.skip > 0) {
    --collect.skip;
    return _URC_NO_REASON;
  }
  collect.pcs.push_back(pc);
  return collect.pcs.size() >= kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The calling thread's program counters from its caller outwards, after dropping `skip` frames.
[[gnu::noinline]] Pcs stackPcs(std::size_t skip) {
  PcCollect collect{{}, skip + 1};  // and this function's own frame
  collect.pcs.reserve(kMaxFrames);
  _Unwind_Backtrace(collectPc, &collect);
  return collect.pcs;
}

// A frame that no naming process could name: its address, so that the entry still shows the depth.
std::string unnamedFrame(std::uintptr_t pc) {
  char address[2 + 2 * sizeof pc + 1];
  std::snprintf(address, sizeof address, "0x%zx", static_cast<std::size_t>(pc));
  return stack::FrameText(address, nullptr, 0);
}

// ---- the cache ----

// The frames of program counters named before. A counter whose naming failed is not remembered,
// so that the next entry asks again.
class FrameCache {
 public:
  std::string StackText(const Pcs& pcs) {
    nameUnknown(pcs);
    std::string text;
    std::size_t count = 0;
    auto add = [&](const std::string& frame) {
      if (count++ >= kMaxFrames) return;
      if (!text.empty()) text += '\n';
      text += frame;
    };
    for (std::uintptr_t pc : pcs) {
      auto known = cached_.find(pc);
      if (known == cached_.end()) {
        add(unnamedFrame(pc));
        continue;
      }
      for (const auto& frame : known->second) add(frame);
    }
    return text;
  }

  void StartNaming() { naming_.Start(); }
  bool WaitNamingReady(std::chrono::steady_clock::time_point deadline) { return naming_.WaitReady(deadline); }

 private:
  void nameUnknown(const Pcs& pcs) {
    Pcs unknown;
    for (std::uintptr_t pc : pcs)
      if (!cached_.contains(pc)) unknown.push_back(pc);
    if (unknown.empty()) return;
    std::vector<Frames> named = naming_.Name(unknown);
    if (cached_.size() + named.size() > kMaxCachedPcs) cached_.clear();
    for (std::size_t i = 0; i < named.size(); ++i) cached_[unknown[i]] = std::move(named[i]);
  }

  stack::NamingProcess naming_;
  std::unordered_map<std::uintptr_t, Frames> cached_;
};

// One naming at a time: the cache is shared, and one naming process is enough.
struct StackNaming {
  std::mutex lock;
  FrameCache cache;  // guarded by lock
};

StackNaming& stackNaming() {
  static StackNaming naming;
  return naming;
}

}  // namespace

[[gnu::noinline]] std::string StackText(std::size_t skip) {
  Pcs pcs = stackPcs(skip + 1);  // and this function's own frame
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  return naming.cache.StackText(pcs);
}

void StartStackNaming() {
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  naming.cache.StartNaming();
}

bool WaitStackNamingReady(std::chrono::milliseconds timeout) {
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  // No load takes longer than the naming process is given for it.
  timeout = std::min<std::chrono::milliseconds>(timeout, stack::kNamingLoadLimit);
  return naming.cache.WaitNamingReady(std::chrono::steady_clock::now() + timeout);
}

std::string FatalStackText(std::size_t skip) {
  std::string text = StackText(skip + 1);  // and this function's own frame
  if (text.size() > kFatalStackBytes) text.resize(kFatalStackBytes);
  return text;
}

}  // namespace morva::log
