// A Linux TUN device and the relay that moves its packets to and from a TunDevice.
#pragma once

#include <memory>
#include <string>

#include "platform/netstack/stack.h"
#include "testbed/netstack-echo/relay.h"

namespace tessaline::testbed {

// Opens (creates) a TUN device without packet info in the calling thread's
// namespace; with vnetHeader it carries the virtio-net header and takes
// checksum and segmentation offload (TSO/GSO both ways).
base::Result<int> openTun(const std::string& name, bool vnetHeader = false);

// What the path between the kernel and the stack does to packets, each way.
struct PathImpairment {
  Impairment toStack, toKernel;
  uint32_t seed = 1;
  static PathImpairment both(Impairment i, uint32_t seed) { return {i, i, seed}; }
};

class TunPump {
 public:
  // Takes ownership of fd (opened with vnetHeader as `offload` says).
  // Stopping the pump closes the device and the stack's face.
  TunPump(int fd, std::shared_ptr<netstack::TunDevice> dev, PathImpairment imp = {},
          bool offload = false);
  ~TunPump();
  void stop();
  const Relay& relay() const { return relay_; }

 private:
  Relay relay_;  // a: the kernel's TUN, b: the stack
};

}  // namespace tessaline::testbed
