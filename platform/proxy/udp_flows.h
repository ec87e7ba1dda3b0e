// The TUN inbound's UDP flows once routed and dialled, all served from one
// thread: a burst of flows (a page's QUIC connections, lookups to many
// servers) costs two sockets each, not a thread waiting on each side.
#pragma once

#include <memory>

#include "platform/netstack/conn.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy {

class UdpFlows {
 public:
  // Starts the serving thread on e; every flow ends when e's context does.
  // Null when the thread's wake-up socket or the thread cannot be had.
  static std::shared_ptr<UdpFlows> start(Engine& e);
  ~UdpFlows();
  UdpFlows(const UdpFlows&) = delete;
  UdpFlows& operator=(const UdpFlows&) = delete;

  // Serves the flow until the stack expires it or either side fails, then
  // closes both sides. False, with both left to the caller, when either side
  // cannot be polled or serving has ended.
  bool adopt(const std::shared_ptr<netstack::Conn>& client, std::unique_ptr<Datagrams>& remote,
             const RoutedOutbound& via);

  struct State;

 private:
  explicit UdpFlows(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tessaline::proxy
