/*
 * Keeps one looked-up index for a time under two locks: mu_ guards the kept value and is free
 * during the host's lookup, while lookupMu_ is held across it and is taken before mu_.
 */
#include "platform/proxy/interface_index.h"

#include "platform/proxy/socket.h"

namespace tessaline::proxy {

InterfaceIndex::InterfaceIndex(std::string alias, Resolve resolve, Clock clock)
    : alias_(std::move(alias)),
      resolve_(resolve ? std::move(resolve) : Resolve(interfaceIndex)),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

base::Result<uint32_t> InterfaceIndex::get() {
  {
    std::lock_guard lock(mu_);
    if (index_ != 0 && clock_() < until_) return index_;
  }
  std::lock_guard lookup(lookupMu_);
  {
    // Another dial may have looked it up while this one waited.
    std::lock_guard lock(mu_);
    if (index_ != 0 && clock_() < until_) return index_;
  }
  auto found = resolve_(alias_);
  std::lock_guard lock(mu_);
  if (!found) {
    index_ = 0;
    return found.error();
  }
  index_ = *found;
  // Time counts from the answer, not the request, so a slow lookup still keeps its index for the
  // full kKeep.
  until_ = clock_() + kKeep;
  return *found;
}

bool InterfaceIndex::failed(uint32_t index) {
  std::lock_guard lock(mu_);
  if (index_ != index) return false;
  index_ = 0;
  return true;
}

}  // namespace tessaline::proxy
