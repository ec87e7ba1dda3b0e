// The host's own programs behind the engine's adapter: plain sockets of this
// process, and packet captures in the namespace. Every wait has a limit.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed/topology/child_process.h"

namespace tuntest {

// Connects to ip:port (within 10 s), sends what is given and reads one line.
// Empty when the connection failed or nothing came.
std::string tcpLine(const std::string& ip, uint16_t port, const std::string& send = "");

// A TCP connection that stays open; reads give up after 10 s.
class OpenConnection {
 public:
  OpenConnection(const std::string& ip, uint16_t port);
  ~OpenConnection();
  bool connected() const { return fd_ >= 0; }
  std::string line();

 private:
  int fd_ = -1;
};

// One query and its answer, over UDP or TCP (length-prefixed); empty on failure.
std::vector<uint8_t> dnsExchange(const std::string& server, const std::vector<uint8_t>& query,
                                 bool tcp);

// Sends one datagram and returns the first line of the answer; empty when none came.
std::string udpLine(const std::string& ip, uint16_t port, const std::string& payload);

// Flows at once from n sockets of their own: each sends payload, and the
// first datagram each is answered (empty when none came within limit) is
// given in order. The sockets stay open until the call returns.
std::vector<std::string> udpBurst(const std::string& ip, uint16_t port, const std::string& payload,
                                  size_t n, std::chrono::milliseconds limit);

// Exactly what it sends, back (both ways at once); false when the stream broke.
bool tcpEcho(const std::string& ip, uint16_t port, const std::string& data);

// A TCP server in a namespace that echoes every connection.
class EchoServer {
 public:
  EchoServer(const std::string& netns, uint16_t port);
  ~EchoServer();
  bool listening() const { return listener_ >= 0; }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// Sends one UDP datagram.
void sendUdp(const std::string& ip, uint16_t port, const std::string& payload);

// tcpdump on one link of a namespace, its lines read as they come.
class Capture {
 public:
  static std::optional<Capture> start(const std::string& netns, const std::string& link,
                                      const std::string& filter);
  Capture(Capture&& o) noexcept
      : proc_(std::move(o.proc_)),
        out_(std::exchange(o.out_, -1)),
        pending_(std::move(o.pending_)),
        lines_(std::move(o.lines_)) {}
  Capture& operator=(Capture&&) = delete;
  ~Capture();
  // The next line that holds text, within limit; every line read is kept.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Capture(tessaline::testbed::ChildProcess p, int out) : proc_(std::move(p)), out_(out) {}
  bool readLine(std::chrono::steady_clock::time_point until, std::string& line);
  tessaline::testbed::ChildProcess proc_;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// Counts of this process's threads and open descriptors.
size_t threadCount();
size_t fdCount();

}  // namespace tuntest
