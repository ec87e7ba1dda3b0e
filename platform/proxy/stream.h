// The byte streams and datagram sessions that inbounds and outbounds pass
// between them. abort() may run on any thread and wakes a blocked read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "platform/win/winsock2.h"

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
  // So that one thread can serve many sessions: a socket that polls readable
  // whenever recv has something to report. From this call on recv never
  // waits: with nothing to report it fails with WSAEWOULDBLOCK, and send
  // stays as quick as a datagram socket's. INVALID_SOCKET when the session
  // has no such socket, and recv keeps waiting.
  virtual win::SOCKET pollable() { return win::INVALID_SOCKET; }
};

}  // namespace tessaline::proxy
