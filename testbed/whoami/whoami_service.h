// The who-am-i service: on one TCP and one UDP port it answers every caller
// with the address and port it saw (whoami_reply.h), so a test tells direct
// traffic from tunnelled. It listens on [::] with IPv6-only off, so IPv4 and
// IPv6 callers reach the same sockets and an IPv6 address added to the host
// later is served at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testbed/whoami/whoami_reply.h"

namespace tessaline::testbed {

struct WhoamiPorts {
  uint16_t tcp = kWhoamiTcpPort;
  uint16_t udp = kWhoamiUdpPort;  // 0: a port of the system's choice, for tests
};

class WhoamiService {
 public:
  // Serves inside the named namespace; empty: the calling thread's.
  static base::Result<std::unique_ptr<WhoamiService>> start(const std::string& netns,
                                                            WhoamiPorts ports = {});
  ~WhoamiService();
  WhoamiService(const WhoamiService&) = delete;
  WhoamiService& operator=(const WhoamiService&) = delete;

  // The ports bound (the chosen ones when 0 was asked).
  WhoamiPorts ports() const { return bound_; }
  uint64_t answered() const { return answered_.load(); }
  // The address of every caller it answered, in order: the host's log.
  std::vector<std::string> callers() const;

 private:
  WhoamiService() = default;
  base::Error open(WhoamiPorts ports);
  void serve();
  void answerTcp();
  void answerUdp();
  void noteCaller(const WhoamiSeen& seen);

  int tcpFd_ = -1, udpFd_ = -1, stopFd_ = -1;
  WhoamiPorts bound_;
  std::atomic<uint64_t> answered_{0};
  mutable std::mutex mu_;
  std::vector<std::string> callers_;
  std::thread thread_;
};

// Moves the calling thread into the namespace named under /run/netns.
base::Error enterNetworkNamespace(const std::string& netns);

// The service of a topology's internet host, held by the topology.
base::Error startWhoamiIn(const std::string& netns, std::unique_ptr<WhoamiService>& out);

}  // namespace tessaline::testbed
