// What a handle holds of the device road: the AmneziaWG device, the adapter
// or stack below it, and the address whose answer proves the tunnel carries.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/closable.h"

namespace tessaline {

// The AmneziaWG device. Close reports nothing.
struct ipcTunnelDevice {
  virtual ~ipcTunnelDevice() = default;
  virtual void Close() = 0;
  // The device state in the WireGuard text interface.
  virtual base::Result<std::string> IpcGet() = 0;
};

struct nativeParts {
  std::shared_ptr<ipcTunnelDevice> dev;
  closablePtr tunDevice;  // never closed by the teardown on its own
  base::ipAddress probeIP;
  bool probeRouted = false;
};

}  // namespace tessaline
