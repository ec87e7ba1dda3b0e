// The Linux kernel as the stack's peer: a namespace with a TUN whose packets
// our stack serves, and kernel sockets made inside that namespace.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/netstack/stack.h"
#include "testbed/netstack-echo/echo_service.h"
#include "testbed/netstack-echo/netns.h"
#include "testbed/netstack-echo/tun_pump.h"

namespace netstack::testing {

// Kernel side 10.77.0.1 / fd77::1 on the TUN; the stack's own addresses in
// client mode are 10.77.0.2 / fd77::2; 198.18.0.0/15 and 2001:db8:18::/48 are
// routed into the TUN for the forwarder.
class KernelPeer {
 public:
  static constexpr const char* kTun = "tsl0";
  // Empty when namespaces are not available.
  static std::unique_ptr<KernelPeer> start(
      bool forwarder, Options opts = {},
      std::chrono::nanoseconds udpIdle = std::chrono::seconds(60),
      tessaline::testbed::PathImpairment imp = {});
  ~KernelPeer();

  const tessaline::testbed::Netns& ns() const { return *ns_; }
  Stack& stack() { return *stack_; }
  tessaline::testbed::EchoService& echo() { return echo_; }
  const tessaline::testbed::TunPump& pump() const { return *pump_; }

 private:
  std::unique_ptr<tessaline::testbed::Netns> ns_;
  tessaline::testbed::EchoService echo_;
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<tessaline::testbed::TunPump> pump_;
};

// A socket address from "a.b.c.d:port" or "[v6]:port".
sockaddr_storage sockAddr(const std::string& endpoint, socklen_t& len);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Kernel sockets, made inside the peer's namespace.
Fd kernelListen(const KernelPeer& p, const std::string& endpoint, int rcvbuf = 0);
Fd kernelConnect(const KernelPeer& p, const std::string& endpoint);
Fd kernelUdp(const KernelPeer& p, const std::string& bindTo);

bool sendAllFd(int fd, const std::vector<uint8_t>& data);
std::vector<uint8_t> recvAllFd(int fd);

}  // namespace netstack::testing
