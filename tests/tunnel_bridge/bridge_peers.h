// Test tooling for the bridge: a device stand-in on a local UDP socket, the
// far end of the bridge as a TCP listener that speaks frames, events the
// client reports, and the VLESS node in the ISP namespace as a process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/topology/child_process.h"

namespace bridgetest {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s);

// A UDP socket on 127.0.0.1 with a port of its own.
class udpPeer {
 public:
  udpPeer();
  ~udpPeer();
  uint16_t port() const;
  void sendTo(const std::string& hostPort, const Bytes& payload);
  // The payload as datagrams of segment bytes (the last perhaps shorter) in
  // one segmented send, as the device's bind sends a batch.
  void sendSegmented(const std::string& hostPort, const Bytes& payload, uint16_t segment);
  // The next datagram, or nullopt after limit.
  std::optional<Bytes> recv(std::chrono::milliseconds limit);
  // Whether a datagram is waiting now.
  bool pending();

 private:
  int fd_ = -1;
};

// The bridge port's side: accepts one connection and reads and writes
// frames on it as the server's bridge service would.
class bridgeEnd {
 public:
  bridgeEnd();
  ~bridgeEnd();
  uint16_t port() const { return port_; }
  bool accept(std::chrono::milliseconds limit);
  // One frame's datagram, or nullopt on an end, an error or the limit.
  std::optional<Bytes> readFrame(std::chrono::milliseconds limit);
  void writeRaw(const Bytes& b);
  void writeFrame(const Bytes& datagram);
  void closeConnection();

 private:
  bool readExact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point end);
  int listener_ = -1, conn_ = -1;
  uint16_t port_ = 0;
};

// What the client told, in order.
class eventLog {
 public:
  void add(std::string e);
  // True once e was told, within limit.
  bool waitFor(const std::string& e, std::chrono::milliseconds limit);
  size_t count(const std::string& e);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// One ICMP echo to the IPv4 address from the calling thread's namespace
// (a raw socket: the tests run as root); true when its reply came in time.
bool pingOnce(const std::string& ipv4, std::chrono::milliseconds limit);

struct bridgeNodeOptions {
  std::string netns;
  std::string listen;  // "203.0.113.10:8443"
  std::string uuid;
  uint16_t bridgePort = 0;
  std::string wireguard;  // "127.0.0.1:51820"
  bool refuseBridge = false;
};

// The node process; start returns once it listens.
class bridgeNode {
 public:
  static base::Result<std::unique_ptr<bridgeNode>> start(const bridgeNodeOptions& o);
  // SIGKILL, as a crash would end it.
  void kill();

 private:
  explicit bridgeNode(tessaline::testbed::ChildProcess c) : child_(std::move(c)) {}
  tessaline::testbed::ChildProcess child_;
};

}  // namespace bridgetest
