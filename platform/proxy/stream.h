// The byte streams and datagram sessions that inbounds and outbounds pass
// between them. abort() may run on any thread and wakes a blocked read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tessaline::proxy {

class Stream {
 public:
  virtual ~Stream() = default;
  // 0 bytes: the peer finished sending.
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual base::Error writeAll(std::span<const uint8_t> data) = 0;
  // No more writes; the peer reads the end of the stream.
  virtual void closeWrite() = 0;
  virtual void abort() = 0;
};

// One UDP destination: every datagram sent goes to it, every one received
// came from it.
class Datagrams {
 public:
  virtual ~Datagrams() = default;
  virtual base::Error send(std::span<const uint8_t> payload) = 0;
  virtual base::Result<size_t> recv(std::span<uint8_t> buf) = 0;
  virtual void abort() = 0;
};

}  // namespace tessaline::proxy
