// A native tunnel brought up from the built pieces in the bring-up's order:
// host route to the node, the "TessalineTunnel" Wintun adapter, the device
// over it, the leak plan recorded write-ahead with its gated rollback
// registered, applied, the interface configured and holding IPv6, the
// monitor started and the port 53 reservation handed to the handle. The teardown is the tunnel
// handle's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/wg/device.h"
#include "testbed/topology/topology.h"
#include "tests/leak_tunnel/tunnel_node.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_ops_windows.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace leaktunnel {

inline constexpr const char* kTunnelAdapterName = "TessalineTunnel";

struct nativeTunnelOptions {
  bool killSwitch = true;
  // Lets a test watch the monitor's operations; the real ones otherwise.
  std::function<void(tessaline::nativeLeakMonitorOps&)> decorateMonitor;
};

class nativeTunnel {
 public:
  static base::Result<std::unique_ptr<nativeTunnel>> bringUp(
      const tessaline::testbed::Topology& topo, const std::string& runFolder,
      const nativeTunnelOptions& options);
  ~nativeTunnel();  // tears down what is still up
  nativeTunnel(const nativeTunnel&) = delete;
  nativeTunnel& operator=(const nativeTunnel&) = delete;

  tessaline::interfaceLUID luid() const { return handle_->luid; }
  const base::ipPrefix& address() const { return address_; }
  tunnelNode& node() { return *node_; }
  const tessaline::tunnelHandlePtr& handle() const { return handle_; }
  const tessaline::nativeLeakMonitorPtr& monitor() const { return monitor_; }
  // The device's view of its peer (the text interface's "get").
  base::Result<std::string> deviceState() const;

  // The handle's teardown (bounded monitor stop, then the physical restore
  // behind the proven policy release). Safe to call twice.
  base::Error tearDown();

 private:
  nativeTunnel() = default;
  base::Error start(const tessaline::testbed::Topology& topo, const std::string& runFolder,
                    const nativeTunnelOptions& options);

  std::unique_ptr<tunnelNode> node_;
  std::shared_ptr<tessaline::wintunDevice> tun_;
  std::shared_ptr<wg::Device> device_;
  base::ipPrefix address_;
  tessaline::tunnelHandlePtr handle_ = std::make_shared<tessaline::tunnelHandle>();
  tessaline::nativeLeakMonitorPtr monitor_;
  bool down_ = false;
};

}  // namespace leaktunnel
