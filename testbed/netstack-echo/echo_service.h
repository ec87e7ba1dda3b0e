// Echo and discard on every destination the forwarder hands over: port 9
// discards, every other port echoes. TCP and UDP alike.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/netstack/stack.h"

namespace tessaline::testbed {

class EchoService {
 public:
  EchoService() = default;
  ~EchoService();  // waits for its workers; close the stack first so they end
  // Forwarder handlers bound to this service.
  netstack::ForwarderOptions forwarder(std::chrono::nanoseconds udpIdle = std::chrono::seconds(60));
  // Original destinations seen so far, as "tcp 1.2.3.4:7" / "udp [::1]:9".
  std::set<std::string> destinations() const;
  void join();

 private:
  void serveTcp(std::shared_ptr<netstack::Conn> c);
  void serveUdp(std::shared_ptr<netstack::Conn> c);
  void spawn(std::function<void()> fn);
  struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace tessaline::testbed
