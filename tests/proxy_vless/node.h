// Peers of the VLESS tests on 127.0.0.1: our server half as a small node
// that relays to the requested target, Debian's v2ray as a child process,
// and a target that keeps what it receives.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/proxy/socket.h"
#include "platform/proxy/vless/server.h"
#include "testbed/topology/child_process.h"

namespace vlesstest {

namespace px = tessaline::proxy;

// Accepts VLESS connections and relays each to its target. Every outcome
// (the target as "host:port", or the refusal) is kept in order.
class VlessNode {
 public:
  explicit VlessNode(std::vector<px::vless::User> users);
  ~VlessNode();
  uint16_t port() const { return port_; }
  // The first n outcomes; fewer when they do not come within 10 s.
  std::vector<std::string> outcomes(size_t n);

 private:
  void serve(std::shared_ptr<px::Stream> conn);
  void record(std::string outcome);

  std::vector<px::vless::User> users_;
  px::Socket listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
  std::vector<std::shared_ptr<px::Stream>> streams_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
};

// Keeps the bytes of each connection until it ends.
class RecordingTarget {
 public:
  RecordingTarget();
  ~RecordingTarget();
  uint16_t port() const { return port_; }
  // The bytes of the first connection once it ended, or after 10 s.
  std::vector<uint8_t> received();

 private:
  px::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  bool ended_ = false;
  std::vector<uint8_t> bytes_;
  px::Socket conn_;
};

// v2ray with the configuration made for its listening port; start()
// returns once it said it started. A free port may be taken by another test
// before v2ray binds it, so a few ports are tried. Stopped, and its folder
// removed, at the end of the scope.
class V2ray {
 public:
  static std::unique_ptr<V2ray> start(const std::function<nlohmann::json(uint16_t)>& config);
  ~V2ray();
  uint16_t port() const { return port_; }

 private:
  V2ray(tessaline::testbed::ChildProcess child, std::string dir, int out, uint16_t port)
      : child_(std::move(child)), dir_(std::move(dir)), out_(out), port_(port) {}
  static std::unique_ptr<V2ray> startOn(uint16_t port, const nlohmann::json& config,
                                        std::string& output);
  tessaline::testbed::ChildProcess child_;
  std::string dir_;
  int out_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vlesstest
