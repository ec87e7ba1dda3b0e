// A burst of parallel connections through the router to who-am-i behind the
// AmneziaWG core, on the router of its own and behind the transition guard:
// every one is answered from the tunnel's address. The per-connection owner
// checks between the router, the relay and the core's SOCKS server are what
// a burst strains. On the direct branch a burst also shows a SYN or SYN-ACK
// lost on the way through the packet device and the stack: the client's
// kernel then resends the SYN after a second, and counts it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testbed/topology/tcp_counters.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/tunnel_router/router_awg_node.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"
#include "vpn/client/cmd/tessaline/worker/transition_guard_ops_windows.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;

// Connections opened at once (env ROUTER_BURST_CONNECTIONS).
size_t burstSize() {
  const char* v = std::getenv("ROUTER_BURST_CONNECTIONS");
  return v != nullptr && std::atoi(v) > 0 ? size_t(std::atoi(v)) : 1024;
}

// What went wrong with the connections that failed, counted by kind.
using failures = std::map<std::string, size_t>;

std::string describe(const failures& f) {
  std::string out;
  for (const auto& [why, n] : f) out += "\n  " + std::to_string(n) + " " + why;
  return out;
}

// One connection of the burst: connecting, then reading who-am-i's line to
// its end.
struct caller {
  int fd = -1;
  bool connected = false;
  std::string reply;
};

class RouterBurst : public routerAWGNodeTest {
 protected:
  // Opens n connections at once to who-am-i on the internet host and reads
  // each answer; the failures, by kind. The bound only ends a wait that
  // would otherwise hang: the connections still open then are failures.
  failures burst(size_t n, bool viaTunnel = true) {
    failures f;
    std::vector<caller> calls(n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(tb::kWhoamiTcpPort);
    inet_pton(AF_INET, tb::Topology::internetHostAddress().c_str(), &to.sin_addr);
    for (auto& c : calls) {
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        ++f["socket: " + std::string(strerror(errno))];
      } else if (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                 errno != EINPROGRESS) {
        ++f["connect: " + std::string(strerror(errno))];
        close(c.fd);
        c.fd = -1;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<caller*> who;
      for (auto& c : calls) {
        if (c.fd < 0) continue;
        fds.push_back({c.fd, short(c.connected ? POLLIN : POLLOUT), 0});
        who.push_back(&c);
      }
      if (fds.empty()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        f["no answer in time"] += fds.size();
        for (auto* c : who) close(c->fd);
        break;
      }
      if (poll(fds.data(), fds.size(), int(left.count())) < 0 && errno != EINTR) {
        ADD_FAILURE() << "poll: " << strerror(errno);
        for (auto* c : who) close(c->fd);
        return f;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (auto why = step(*who[i])) {
          if (!why->empty()) ++f[*why];
          close(who[i]->fd);
          who[i]->fd = -1;
        }
      }
    }
    for (const auto& c : calls) {
      if (!c.connected || c.reply.empty()) continue;
      auto seen = tb::parseWhoamiReply(c.reply);
      if (!seen.ok()) {
        ++f["bad answer: " + c.reply];
      } else if ((seen->address.String() == kVPNSource) != viaTunnel) {
        ++f["answered from " + seen->address.String()];
      }
    }
    return f;
  }

  // Moves one connection on: nullopt while it goes on, "" when it ended with
  // an answer, else what failed.
  static std::optional<std::string> step(caller& c) {
    if (!c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return "connect: " + std::string(strerror(err));
      c.connected = true;
      return std::nullopt;
    }
    char buf[256];
    ssize_t got = recv(c.fd, buf, sizeof buf, 0);
    if (got > 0) {
      c.reply.append(buf, size_t(got));
      return std::nullopt;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
    if (got < 0) return "recv: " + std::string(strerror(errno));
    return c.reply.empty() ? std::optional<std::string>("closed without an answer")
                           : std::optional<std::string>("");
  }

  void burstThrough(const std::function<bringUpResult()>& up) {
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    auto h = up();
    ASSERT_TRUE(h.ok()) << h.error().message();
    failures f = burst(burstSize());
    EXPECT_TRUE(f.empty()) << "of " << burstSize() << " connections:" << describe(f);
    EXPECT_FALSE(tearDown(*h));
  }
};

TEST_F(RouterBurst, EveryConnectionThroughOwnRouterIsAnswered) {
  burstThrough([&] {
    // Nothing listed by name: every connection takes the VPN branch.
    trafficPolicy policy{"exclude_domains", {}, {"unused.test"}, {}};
    return bringUpApplicationAWGCore(run_, nullptr, policy, candidate());
  });
}

// Every SYN of the burst is answered the first time: a packet the device's
// rings or the stack's queues lose is a second's wait for one connection.
TEST_F(RouterBurst, DirectBranchAnswersEverySynAtOnce) {
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  // Nothing listed by name: every connection takes the direct branch.
  trafficPolicy policy{"only_domains", {}, {"unused.test"}, {}};
  auto h = bringUpApplicationAWGCore(run_, nullptr, policy, candidate());
  ASSERT_TRUE(h.ok()) << h.error().message();
  const long before = tb::tcpExtCounter("TCPSynRetrans");
  ASSERT_GE(before, 0) << "no TcpExt TCPSynRetrans in this namespace";
  const size_t n = 256;
  failures f = burst(n, false);
  EXPECT_TRUE(f.empty()) << "of " << n << " connections:" << describe(f);
  EXPECT_EQ(tb::tcpExtCounter("TCPSynRetrans") - before, 0)
      << "SYNs resent by the client's kernel during a burst of " << n;
  EXPECT_FALSE(tearDown(*h));
}

TEST_F(RouterBurst, EveryConnectionThroughTheGuardIsAnswered) {
  workerConfig cfg = candidate();
  cfg.KillSwitch = true;
  cfg.TrafficMode = "exclude_domains";
  auto guard = startScopedTransitionGuard(run_, cfg);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  burstThrough([&] {
    return bringUpTunnelWithTransitionGuard(run_, *guard, cfg, defaultBringUpDispatchOps());
  });
  EXPECT_FALSE(closeScopedTransitionGuard(*guard));
}

}  // namespace
}  // namespace routertest
