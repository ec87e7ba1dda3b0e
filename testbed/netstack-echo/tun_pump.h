// A Linux TUN device and the relay that moves its packets to and from a TunDevice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/netstack/stack.h"
#include "testbed/netstack-echo/relay.h"

namespace tessaline::testbed {

// Opens (creates) a TUN device without packet info in the calling thread's
// namespace; with vnetHeader it carries the virtio-net header and takes
// checksum and segmentation offload (TSO/GSO both ways). With multiQueue
// each call on the same name opens one more queue of the device.
base::Result<int> openTun(const std::string& name, bool vnetHeader = false,
                          bool multiQueue = false);
// `queues` queues of one multi-queue TUN (one fd, of a plain TUN, when 1).
base::Result<std::vector<int>> openTunQueues(const std::string& name, bool vnetHeader,
                                             size_t queues);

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
  // One relay, with a reader of its own, for each queue of a multi-queue TUN:
  // the kernel spreads the flows over them. What the stack sends goes out
  // through the first.
  TunPump(const std::vector<int>& fds, std::shared_ptr<netstack::TunDevice> dev,
          PathImpairment imp = {}, bool offload = false);
  ~TunPump();
  void stop();
  // The first queue's.
  const Relay& relay() const { return *relays_.front(); }

 private:
  std::vector<std::unique_ptr<Relay>> relays_;  // a: a queue of the kernel's TUN, b: the stack
};

}  // namespace tessaline::testbed
