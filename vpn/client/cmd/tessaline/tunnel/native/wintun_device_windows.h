// The device's packet face over a Wintun session: the adapter is opened by
// name or created, one session with its ring carries the packets, and a
// close event lets close unblock a read that waits for packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/wg/tun.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

inline constexpr uint32_t wintunRingCapacity = 8u << 20;

struct wintunDeviceOptions {
  std::string name;
  std::string tunnelType = "WireGuard";
  // None lets Wintun choose.
  std::optional<win::GUID> requestedGUID;
  int mtu = 1420;
  uint32_t ringCapacity = wintunRingCapacity;
};

// A Tun that also names its adapter.
class wintunDevice : public wg::Tun {
 public:
  virtual interfaceLUID luid() const = 0;
};

// Opens the adapter by name, else creates it, and starts its session. The
// embedded library must be configured before.
base::Result<std::shared_ptr<wintunDevice>> createWintunDevice(const wintunDeviceOptions& options);

}  // namespace tessaline
