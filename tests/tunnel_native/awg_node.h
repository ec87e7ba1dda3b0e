// Test tooling: the testbed's AmneziaWG node in the ISP namespace, and a TCP
// ask of the internet host's who-am-i from the calling thread's namespace.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/wg/crypto.h"
#include "testbed/topology/child_process.h"
#include "vpn/client/cmd/tessaline/common/amneziawg_params.h"

namespace tunneltest {

// Junk packets, padding and header ranges: the node's "set" lines
// (awgNodeOptions::extra) and the same values on our side.
inline constexpr char kNodeObfuscation[] =
    "jc=3\njmin=20\njmax=60\ns1=15\ns2=25\nh1=1000-1999\nh2=2000-2999\nh3=3000-3999\n"
    "h4=4000-4999\n";
inline void setNodeObfuscation(tessaline::amneziaWGParams& p) {
  p.JunkCount = 3;
  p.JunkMin = 20;
  p.JunkMax = 60;
  p.S1 = 15;
  p.S2 = 25;
  p.H1 = "1000-1999";
  p.H2 = "2000-2999";
  p.H3 = "3000-3999";
  p.H4 = "4000-4999";
}

struct awgNodeOptions {
  std::string netns;
  // The node's tunnel address; the ISP routes the subnet to the node.
  std::string address = "10.66.0.1/24";
  uint16_t listenPort = 51820;
  // The peer (our device) and what it may send from.
  wg::Key peerPublic{};
  std::string peerAllowed = "10.66.0.2/32";
  // More "set" lines for the node (the AmneziaWG values).
  std::string extra;
};

class awgNode {
 public:
  // Returns once the node reports itself up.
  static base::Result<std::unique_ptr<awgNode>> start(const awgNodeOptions& options);
  ~awgNode();
  const wg::Key& publicKey() const { return public_; }
  // The node's own view of its peer ("wg show" through its text interface).
  std::string interfaceName() const { return iface_; }
  // To the node's process group (SIGSTOP freezes it, SIGCONT resumes it).
  void signal(int sig);
  void stop();

 private:
  awgNode() = default;
  std::string iface_, confPath_;
  wg::Key private_{}, public_{};
  std::optional<tessaline::testbed::ChildProcess> child_;
};

// Reads fd until text appears in what was read (kept in seen), the limit
// passes or the output ends.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds limit, std::string& seen);

// Connects to host:port over TCP from the calling thread's namespace and
// reads one line; bounded by limit.
base::Result<std::string> askWhoamiTcp(const std::string& host, uint16_t port,
                                       std::chrono::milliseconds limit);

}  // namespace tunneltest
