// The two ends of the testbed's Teredo path: the client's pump, which wraps
// every IPv6 packet of the Teredo TUN in UDP to the relay at port 3544 and
// unwraps what the relay sends back, and the relay in the ISP namespace,
// which unwraps into a TUN of its own, where the ISP routes the packets on,
// and wraps replies to the UDP source the client's address embeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/error.h"
#include "testbed/topology/teredo_wire.h"

namespace tessaline::testbed {

class TeredoEndpoint {
 public:
  enum class Role { client, relay };
  struct Config {
    Role role = Role::client;
    teredo::Ipv4 relay{};  // client: where the relay listens, at kRelayPort
    teredo::Ipv6 own{};    // client: its Teredo address
  };
  // Takes ownership of the TUN and the bound UDP socket (both non-blocking)
  // and moves packets between them on a thread until stopped.
  static base::Result<std::unique_ptr<TeredoEndpoint>> start(const Config& config, int tunFd,
                                                             int udpFd);
  ~TeredoEndpoint();
  TeredoEndpoint(const TeredoEndpoint&) = delete;
  TeredoEndpoint& operator=(const TeredoEndpoint&) = delete;
  void stop();  // safe to call twice

  uint64_t wrapped() const { return wrapped_.load(); }      // TUN -> UDP
  uint64_t unwrapped() const { return unwrapped_.load(); }  // UDP -> TUN
  uint64_t dropped() const { return dropped_.load(); }

 private:
  TeredoEndpoint(const Config& config, int tunFd, int udpFd, int stopFd)
      : config_(config), tun_(tunFd), udp_(udpFd), stopFd_(stopFd) {}
  void run();
  void fromTun();
  void fromUdp();

  Config config_;
  int tun_, udp_, stopFd_;
  std::thread thread_;
  std::atomic<uint64_t> wrapped_{0}, unwrapped_{0}, dropped_{0};
};

}  // namespace tessaline::testbed
