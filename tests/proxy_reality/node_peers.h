// The REALITY node's tests in a testbed topology: the node as a child in the
// ISP namespace (and openssl) whose output lines a test waits on, a TCP echo and a UDP
// echo bound inside a namespace, and a TCP connect with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testbed/topology/child_process.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace realitytest {

// A child whose output lines a test waits on.
class nodeProcess {
 public:
  // Returns once a line holds ready.
  static base::Result<std::unique_ptr<nodeProcess>> start(const std::string& netns,
                                                          std::vector<std::string> argv,
                                                          const std::string& ready);
  ~nodeProcess();
  // Waits (10 s at most) for a report line holding text; the line.
  std::optional<std::string> waitFor(const std::string& text);
  std::vector<std::string> lines();
  void signal(int sig);

 private:
  nodeProcess() = default;
  std::optional<tessaline::testbed::ChildProcess> child_;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Echoes every TCP connection on address:port, bound in netns.
class tcpEcho {
 public:
  static base::Result<std::unique_ptr<tcpEcho>> start(const std::string& netns,
                                                      const std::string& address, uint16_t port);
  ~tcpEcho();

 private:
  tcpEcho() = default;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Sends every datagram on address:port back to its sender as it is.
class udpEcho {
 public:
  static base::Result<std::unique_ptr<udpEcho>> start(const std::string& netns,
                                                      const std::string& address, uint16_t port);
  ~udpEcho();

 private:
  udpEcho() = default;
  int socket_ = -1;
  std::thread thread_;
};

// A TCP connection from the calling thread's namespace; -1 on failure.
int connectTo(const std::string& address, uint16_t port);

// The node as a bridge in front of a WireGuard endpoint, with a fresh key
// written to keyFile; it falls back to the internet host's port 443.
struct bridgedNodeOptions {
  std::string netns;
  std::string listen;  // "203.0.113.10:8443"
  std::string keyFile;
  std::string shortId;
  std::string serverName;
  std::string user;  // the UUID; its flow is Vision
  uint16_t bridgePort = 0;
  std::string wireguard;  // "127.0.0.1:51820"
  std::vector<std::string> extra;
};
struct bridgedNode {
  std::unique_ptr<nodeProcess> process;
  std::string publicKey;  // as a client is given it
};
base::Result<bridgedNode> startBridgedNode(const bridgedNodeOptions& o);

// The bridged node as the client's road tests run it: one set of REALITY
// settings, in front of the WireGuard node at 127.0.0.1:51820 beside it; and
// the REALITY members of the server record that reaches it.
struct roadBridgedNode {
  std::unique_ptr<nodeProcess> process;
  tessaline::serverConfig server;
};
base::Result<roadBridgedNode> startRoadBridgedNode(const std::string& netns,
                                                   const std::string& listen,
                                                   const std::string& keyFile);

}  // namespace realitytest
