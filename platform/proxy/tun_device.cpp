/*
 * Keeps one process-wide opener behind a mutex and calls it to open packet devices.
 */
#include "platform/proxy/tun_device.h"

#include <mutex>

namespace tessaline::proxy {
namespace {

std::mutex openerMu;

TunDeviceOpener& opener() {
  static TunDeviceOpener o;
  return o;
}

}  // namespace

void setTunDeviceOpener(TunDeviceOpener o) {
  std::lock_guard lock(openerMu);
  opener() = std::move(o);
}

base::Result<std::shared_ptr<netstack::TunDevice>> openTunDevice(const std::string& name,
                                                                 uint32_t mtu) {
  TunDeviceOpener o;
  {
    std::lock_guard lock(openerMu);
    // Copied so that the call runs unlocked: a slow opener blocks nobody, and one that registers
    // another does not deadlock.
    o = opener();
  }
  if (!o) return base::newError("no packet device opener is registered");
  return o(name, mtu);
}

}  // namespace tessaline::proxy
