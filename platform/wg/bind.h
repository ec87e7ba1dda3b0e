// The device's UDP side: sockets that carry the protocol's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/wg/endpoint.h"

namespace wg {

struct Datagram {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
  Endpoint from;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on port (0: a port of the bind's choice); returns the port in use.
  virtual base::Result<uint16_t> open(uint16_t port) = 0;
  // Moves the open bind to port: the new sockets are opened first, so a failure leaves the old
  // ones in use. Returns the port in use.
  virtual base::Result<uint16_t> reopen(uint16_t port) = 0;
  // Marks the packets of the open sockets and of those opened later (SO_MARK; 0 clears it). A
  // failure leaves the mark as it was.
  virtual base::Error setMark(uint32_t mark) = 0;
  // Unblocks receive; the bind can be opened again.
  virtual base::Error close() = 0;
  // Blocks until at least one datagram; an error once closed.
  virtual base::Result<size_t> receive(Datagram* msgs, size_t count) = 0;
  virtual base::Error send(const Datagram* msgs, size_t count, const Endpoint& to) = 0;
  virtual size_t batchSize() const = 0;
  // Names the kind of bind in log lines.
  virtual std::string typeName() const = 0;
};

// The standard bind: its own IPv4 and IPv6 sockets on one port.
std::shared_ptr<Bind> newStdNetBind(size_t batchSize = 1);

}  // namespace wg
