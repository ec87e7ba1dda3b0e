// A Linux TUN device and the two threads that move its packets to and from a TunDevice.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/netstack/stack.h"

namespace tessaline::testbed {

// Opens (creates) a TUN device without packet info in the calling thread's namespace.
base::Result<int> openTun(const std::string& name);

// Loss, reordering and delay applied by the pump itself, in both directions,
// for kernels without the netem queueing discipline.
struct PathImpairment {
  double loss = 0;     // share of packets dropped
  double reorder = 0;  // share of packets sent after the one behind them
  std::chrono::nanoseconds delay{0};
  uint32_t seed = 1;
};

class TunPump {
 public:
  // Takes ownership of fd. Stopping the pump closes the device.
  TunPump(int fd, std::shared_ptr<netstack::TunDevice> dev, PathImpairment imp = {});
  ~TunPump();
  void stop();

 private:
  class DelayLine;
  void inbound();
  void outbound();
  void impair(std::vector<std::vector<uint8_t>>& pkts, uint32_t& state);
  int fd_;
  int wake_[2] = {-1, -1};
  std::shared_ptr<netstack::TunDevice> dev_;
  PathImpairment imp_;
  std::unique_ptr<DelayLine> toStack_, toKernel_;
  std::atomic<bool> stopping_{false};
  std::thread in_, out_;
};

}  // namespace tessaline::testbed
