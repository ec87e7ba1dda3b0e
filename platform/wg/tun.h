// The packet device under the tunnel: Wintun session, Linux TUN or a user-space stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace wg {

// One packet slot: the packet lives at data + offset, its length in size.
struct PacketBuf {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
};

class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks until at least one packet; fills up to count slots, writing each packet at offset.
  // Returns the number of packets, or an error once closed.
  virtual base::Result<size_t> read(PacketBuf* bufs, size_t count, size_t offset) = 0;
  // Writes packets at bufs[k].data + offset.
  virtual base::Error write(const PacketBuf* bufs, size_t count, size_t offset) = 0;
  virtual int mtu() const = 0;
  virtual size_t batchSize() const = 0;
  // Unblocks read; safe to call twice.
  virtual base::Error close() = 0;
};

// A Linux TUN device (created or attached by name) in the calling thread's network namespace.
base::Result<std::shared_ptr<Tun>> createLinuxTun(const std::string& name, int mtu);

}  // namespace wg
