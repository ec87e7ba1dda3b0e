// An impairment relay: moves packets between two packet devices (a TUN's
// file descriptor or a user-space stack) and drops, duplicates, reorders
// and delays them on the way, each direction on its own seeded stream.
// It stands in for netem, which this kernel lacks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/netstack/packet.h"
#include "platform/netstack/stack.h"

namespace tessaline::testbed {

struct Impairment {
  double loss = 0;       // share of packets dropped
  double duplicate = 0;  // share of packets sent twice
  double reorder = 0;    // share of packets held back and overtaken by later ones
  std::chrono::nanoseconds delay{0};
  // How long a reordered packet is held on top of the delay.
  std::chrono::nanoseconds reorderHold{std::chrono::milliseconds(1)};
  // Drops the packet that follows a SYN of its own flow: the handshake's last ACK.
  bool dropHandshakeAck = false;
  bool any() const {
    return loss > 0 || duplicate > 0 || reorder > 0 || delay.count() > 0 || dropHandshakeAck;
  }
};

// "loss=0.05,reorder=0.1,dup=0.01,delay=5ms,hold=2ms": any subset, in any order.
base::Result<Impairment> parseImpairment(const std::string& text);

// How a TUN opened with the virtio-net header is used.
struct TunOffload {
  bool vnetHeader = false;  // the fd carries the header: super-packets both ways
  // Super-packets read are split into MTU-sized ones, for a far side (an
  // impairment, another TUN) that needs real packets.
  bool split = false;
};

// A TUN file descriptor with the batched packet face of a TunDevice. Takes
// ownership of fd; Close wakes a waiting Read.
class FdTun : public netstack::TunDevice {
 public:
  FdTun(int fd, size_t mtu, size_t batch = 64, TunOffload offload = {});
  ~FdTun() override;
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs,
                             size_t offset) override;
  base::Result<size_t> ReadTrusted(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset,
                                   std::span<uint8_t> trusted) override;
  size_t BatchSize() const override { return batch_; }
  size_t MTU() const override { return mtu_; }
  base::Error Close() override;

 private:
  base::Result<size_t> readMarked(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset, bool mark, std::span<uint8_t> trusted);
  // One packet into buf (from offset), its size; 0 when none is waiting.
  // With mark, a checksum left to offload stays unfilled and trusted is set.
  base::Result<size_t> readOne(std::span<uint8_t> buf, size_t offset, bool mark, bool& trusted);
  size_t takePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     size_t offset, std::span<uint8_t> trusted);
  void writeMerged(std::span<const std::span<const uint8_t>> run, size_t offset);
  int fd_;
  TunOffload offload_;
  std::vector<netstack::Packet> pending_;  // split pieces not yet read
  size_t pendingAt_ = 0;
  bool pendingTrusted_ = false;
  std::vector<uint8_t> merged_;
  int wake_[2] = {-1, -1};
  size_t mtu_, batch_;
  std::atomic<bool> closed_{false};
};

struct RelayStats {
  uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
};

class Relay {
 public:
  // a and b are closed when the relay stops. Without backward only a's
  // packets are carried (to b): b's go out another way.
  Relay(std::shared_ptr<netstack::TunDevice> a, std::shared_ptr<netstack::TunDevice> b,
        Impairment aToB, Impairment bToA, uint32_t seed, bool backward = true);
  ~Relay();
  void stop();
  RelayStats stats(bool aToB) const;

 private:
  class Direction;
  std::shared_ptr<netstack::TunDevice> a_, b_;
  std::unique_ptr<Direction> ab_, ba_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tessaline::testbed
