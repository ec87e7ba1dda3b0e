// The testbed around a Hysteria2 client under test: the topology, the node on
// a VPN node address in the ISP namespace, and peers the node reaches there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testbed/topology/topology.h"

namespace hy2test {

inline constexpr char kPassword[] = "node-password";

struct nodeArgs {
  std::optional<std::string> salamander;
  std::vector<std::string> extra;  // further switches
  std::string identity;            // the certificate and key kept across restarts
};

class node {
 public:
  // Returns once the node listens; its certificate's digest read from its output.
  static base::Result<std::unique_ptr<node>> start(const tessaline::testbed::Topology& topo,
                                                   const nodeArgs& args);
  ~node();
  const std::string& digest() const { return digest_; }
  std::string endpoint() const;
  // Its next line of output, within 10 s; empty when none came.
  std::string nextLine();
  void signal(int sig) const { child_->signal(sig); }
  void stop() { child_->stop(); }

 private:
  node() = default;
  std::optional<tessaline::testbed::ChildProcess> child_;
  int out_ = -1;
  std::string buffered_;
  std::string digest_;
};

// A TCP echo on 127.0.0.1 inside a namespace, with POSIX sockets: the node's
// dials there stay inside the ISP namespace.
class echoServer {
 public:
  // On 127.0.0.1, or on every address of the namespace.
  static base::Result<std::unique_ptr<echoServer>> start(const tessaline::testbed::Topology& topo,
                                                         const std::string& netns,
                                                         bool anyAddress = false);
  ~echoServer();
  uint16_t port() const { return port_; }

 private:
  echoServer() = default;
  void serve();
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace hy2test
