// Peers in another process, for the owner checks. Kept apart from the
// Winsock face: these speak the host's own sockets in a forked child.
#pragma once

#include <cstdint>
#include <memory>

#include "testbed/topology/child_process.h"

namespace proxytest {

// A child connects to 127.0.0.1:port and greets without authentication. Its
// exit code: 0 when the connection was closed without an answer, 1 when it
// was answered, 2 and up for its own failures.
int foreignGreeting(uint16_t port);

// A child's SOCKS server on 127.0.0.1:port that grants every CONNECT.
class ForeignListener {
 public:
  // Returns once the child listens; null when it could not.
  static std::unique_ptr<ForeignListener> start(uint16_t port);
  ~ForeignListener();

 private:
  explicit ForeignListener(tessaline::testbed::ChildProcess c) : child_(std::move(c)) {}
  tessaline::testbed::ChildProcess child_;
};

}  // namespace proxytest
