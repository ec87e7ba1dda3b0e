// The index of the interface an outbound is bound to, by its alias. Asking
// the host for it on every dial costs more than the dial itself (the alias is
// looked up among every interface), and the index of an alias changes only
// when its adapter is removed and added again: the index found is kept for a
// short while, and forgotten at once when a dial through it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tessaline::proxy {

class InterfaceIndex {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Resolve = std::function<base::Result<uint32_t>(const std::string& alias)>;

  // How long an index found is trusted without asking again.
  static constexpr std::chrono::milliseconds kKeep{1000};

  // The host's lookup and the steady clock; tests give their own.
  explicit InterfaceIndex(std::string alias, Resolve resolve = {}, Clock clock = {});

  // The index kept, or the host's answer now; a failed lookup is not kept.
  base::Result<uint32_t> get();
  // A dial through index failed: unless a newer index is kept, the next get
  // asks the host. Returns whether the kept index was that one.
  bool failed(uint32_t index);

 private:
  const std::string alias_;
  Resolve resolve_;
  Clock clock_;
  std::mutex mu_;
  uint32_t index_ = 0;  // 0: none kept
  std::chrono::steady_clock::time_point until_{};
  // One lookup at a time: a burst of dials that all find the index expired
  // asks the host once, not once each.
  std::mutex lookupMu_;
};

}  // namespace tessaline::proxy
