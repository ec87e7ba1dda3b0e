#include "vpn/client/cmd/tessaline/settings/settings_routing_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tessaline {
namespace {

std::atomic<const settingsRoutingHook*>& registered() {
  static std::atomic<const settingsRoutingHook*> hook{nullptr};
  return hook;
}

}  // namespace

void registerSettingsRoutingHook(const settingsRoutingHook& hook) {
  registered().store(new settingsRoutingHook(hook), std::memory_order_release);
}

const settingsRoutingHook& settingsRouting() {
  const settingsRoutingHook* hook = registered().load(std::memory_order_acquire);
  if (!hook) {
    std::fputs("settings store used without the routing code's hook\n", stderr);
    std::abort();
  }
  return *hook;
}

}  // namespace tessaline
