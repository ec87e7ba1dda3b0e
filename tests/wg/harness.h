// Test tooling: an in-memory TUN, network namespaces and child processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "platform/wg/tun.h"

namespace wgtest {

class MemTun : public wg::Tun {
 public:
  explicit MemTun(int mtu = 1420) : mtu_(mtu), in_(256), out_(4096) {}
  base::Result<size_t> read(wg::PacketBuf* bufs, size_t count, size_t offset) override;
  base::Error write(const wg::PacketBuf* bufs, size_t count, size_t offset) override;
  int mtu() const override { return mtu_; }
  size_t batchSize() const override { return 16; }
  base::Error close() override {
    in_.close();
    return base::Error();
  }
  // What the device reads, and what it wrote.
  void inject(std::vector<uint8_t> packet) { in_.send(std::move(packet)); }
  std::optional<std::vector<uint8_t>> written(std::chrono::milliseconds limit);

 private:
  int mtu_;
  base::Channel<std::vector<uint8_t>> in_, out_;
};

// An IPv4/UDP packet from src to dst (dotted text) with the payload.
std::vector<uint8_t> udpPacket(const std::string& src, const std::string& dst, uint16_t dport,
                               const std::vector<uint8_t>& payload);

bool isRoot();
bool haveTun();
std::string run(const std::string& cmd, int* status = nullptr);

// A namespace of this test process, deleted on destruction.
class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  const std::string& name() const { return name_; }
  std::string exec(const std::string& cmd, int* status = nullptr) const;

 private:
  std::string name_;
};

// Two namespaces joined by a veth pair: a has 10.77.0.1/24 (fd77::1), b has 10.77.0.2/24 (fd77::2).
struct NsPair {
  Netns a{"a"}, b{"b"};
  NsPair();
};

// A process started in the background, killed and reaped on destruction.
class Child {
 public:
  Child(const std::string& netns, const std::vector<std::string>& argv);
  ~Child();
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit status, at most limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// Polls cond until it holds or limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace wgtest

namespace wgtest {
// Runs fn on a thread of its own inside the namespace and waits for it.
void inNetns(const std::string& netns, const std::function<void()>& fn);
// ICMP echo from inside the namespace to an IPv4 address; true when answered within limit.
bool ping(const std::string& netns, const std::string& dst, std::chrono::milliseconds limit);
// Sends bytes over TCP from the client namespace to a listener in the server namespace; returns
// the number of bytes the server received intact.
size_t tcpTransfer(const std::string& clientNs, const std::string& serverNs,
                   const std::string& serverIp, size_t bytes);
bool haveProgram(const std::string& name);
}  // namespace wgtest
