// Sockets of the stack: connected TCP streams and UDP datagram sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/netstack/address.h"

namespace netstack {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// A deadline that never comes; setting it clears the deadline.
constexpr TimePoint kNoDeadline = TimePoint::max();

const base::Error& errClosed();              // "use of closed network connection"
const base::Error& errTimeout();             // "i/o timeout"
const base::Error& errConnectionRefused();   // "connection refused"
const base::Error& errConnectionReset();     // "connection reset by peer"
const base::Error& errConnectionTimedOut();  // "connection timed out"
const base::Error& errFlowExpired();         // "udp flow expired"

class Conn {
 public:
  virtual ~Conn() = default;
  // TCP: bytes read, 0 at the end of the stream. UDP: one datagram, cut to buf.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // TCP: waits for buffer room; fewer bytes than given only with an error.
  // UDP: one datagram.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // TCP: graceful close (FIN after queued data), or a reset when received
  // data was left unread.
  virtual base::Error Close() = 0;
  // TCP: sends FIN once queued data is out; reading goes on.
  virtual base::Error CloseWrite() = 0;
  virtual void SetDeadline(TimePoint t) = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // On a forwarded connection LocalAddr is the original destination.
  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
  virtual std::string Network() const = 0;  // "tcp" or "udp"
  // UDP: fn runs each time a read would find something new (a datagram, an
  // error, the end), so one thread can serve many sockets with reads past
  // their deadline. It runs on the stack's thread under its lock and must not
  // call into the stack; empty stops it. False where a socket has no notice.
  virtual bool SetReadNotify(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// What the application side dials through.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address: "host:port".
  virtual base::Result<std::shared_ptr<Conn>> DialContext(const base::ContextPtr& ctx,
                                                          std::string_view network,
                                                          std::string_view address) = 0;
};

}  // namespace netstack
