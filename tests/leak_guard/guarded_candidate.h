// A candidate behind a real scoped transition guard on a testbed host: the
// guard started for the candidate's own policy with the test policy router,
// the candidate's traffic asked through the guard's loopback relay as the
// worker's health check does (a SOCKS5 CONNECT), and the guard's close.
// Used by the suites of the cores that run behind the guard.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "testbed/snapshot/snapshot.h"
#include "testbed/topology/topology.h"
#include "testbed/whoami/whoami_reply.h"
#include "tests/leak_guard/guard_start_ops.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace guardtest {

// The guard and its policy routers; a guard still open at the end is closed
// and the run folder recovered, so a failed test leaves the host as well.
class hostGuard {
 public:
  static base::Result<std::unique_ptr<hostGuard>> start(const std::string& run,
                                                        const workerConfig& cfg) {
    std::unique_ptr<hostGuard> g(new hostGuard(run));
    auto started = startScopedTransitionGuardWith(run, cfg, hostGuardStartOps(g->routers_));
    if (!started.ok()) return started.error();
    g->guard_ = *started;
    return g;
  }
  ~hostGuard() {
    routers_.gate->release();
    if (guard_ && !closed_) (void)closeScopedTransitionGuard(guard_);
    (void)recoverLeakState(run_);
  }
  hostGuard(const hostGuard&) = delete;
  hostGuard& operator=(const hostGuard&) = delete;

  const scopedTransitionGuardPtr& guard() const { return guard_; }
  int proxyPort() const {
    std::lock_guard lock(guard_->mu);
    return guard_->proxyPort;
  }
  // The close, once every policy router's own close has ended.
  base::Error close() {
    base::Error err = closeScopedTransitionGuard(guard_);
    closed_ = !err;
    for (const auto& r : routers_.made) {
      if (!r->waitClosed()) return base::newError("a policy router never closed");
    }
    readHostFirst();
    return err;
  }

 private:
  explicit hostGuard(std::string run) : run_(std::move(run)) {}
  std::string run_;
  fakeRouterFactory routers_;
  scopedTransitionGuardPtr guard_;
  bool closed_ = false;
};

namespace relaydetail {

// Exactly n bytes within the limit, or fewer.
inline std::string readBounded(int fd, size_t n, std::chrono::steady_clock::time_point until,
                               char stopAt = 0) {
  std::string out;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    out += c;
    if (stopAt && c == stopAt) break;
  }
  return out;
}

}  // namespace relaydetail

// Who-am-i's view of a connection to host:port made through the relay on
// 127.0.0.1:relayPort and whatever SOCKS5 server is attached to it.
inline base::Result<tessaline::testbed::WhoamiSeen> whoamiThroughRelay(
    int relayPort, const std::string& host, uint16_t port,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::newError("socket");
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<uint16_t>(relayPort));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
    return base::errorf("connect to the relay on port %d failed", relayPort);
  if (::write(fd, "\x05\x01\x00", 3) != 3) return base::newError("greeting not sent");
  if (relaydetail::readBounded(fd, 2, until) != std::string("\x05\x00", 2))
    return base::newError("no SOCKS5 greeting answer through the relay");
  in_addr to{};
  if (::inet_pton(AF_INET, host.c_str(), &to) != 1) return base::newError("not an IPv4 host");
  std::string req("\x05\x01\x00\x01", 4);
  req.append(reinterpret_cast<const char*>(&to), 4);
  const uint16_t netPort = htons(port);
  req.append(reinterpret_cast<const char*>(&netPort), 2);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    return base::newError("request not sent");
  std::string reply = relaydetail::readBounded(fd, 10, until);
  if (reply.size() != 10 || reply[1] != 0)
    return base::errorf("CONNECT refused through the relay (%d bytes of reply)",
                        static_cast<int>(reply.size()));
  std::string line = relaydetail::readBounded(fd, 256, until, '\n');
  auto seen = tessaline::testbed::parseWhoamiReply(base::trimSpace(line));
  if (!seen.ok()) return base::errorf("who-am-i answered %q: %w", line, seen.error());
  return seen;
}

// One candidate through the real bring-up dispatch behind a guard started
// for its policy: who-am-i sees seenAddress through the relay; the teardown
// closes the lease and gives back what the candidate changed, the guard
// still holding; the guard's close gives back the host.
struct guardedCandidateRun {
  std::string run;
  workerConfig cfg;  // the guard's policy is the candidate's own
  std::string protocol;
  std::string seenAddress;
  std::function<base::Result<tessaline::testbed::snapshot::Lines>()> hostNow;
  std::function<void(const tessaline::testbed::snapshot::Lines&)> expectHostIs;
};

inline void checkCandidateBehindGuard(guardedCandidateRun r) {
  namespace tb = tessaline::testbed;
  using namespace std::chrono_literals;
  // The rows check paths and the host, not the close bounds.
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  r.cfg.KillSwitch = true;
  auto before = r.hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto g = hostGuard::start(r.run, r.cfg);
  ASSERT_TRUE(g.ok()) << g.error().message();
  const scopedTransitionGuardPtr& guard = (*g)->guard();
  readHostFirst();
  auto guarded = r.hostNow();
  ASSERT_TRUE(guarded.ok()) << guarded.error().message();

  auto up = bringUpTunnelWithTransitionGuard(r.run, guard, r.cfg, defaultBringUpDispatchOps());
  ASSERT_TRUE(up.ok()) << up.error().message();
  tunnelHandlePtr h = *up;
  EXPECT_EQ(h->nativeProtocol, r.protocol);
  EXPECT_TRUE(h->router.transitionLease);
  EXPECT_TRUE(h->router.scopedKillSwitchOn);
  EXPECT_EQ(h->router.healthProxyPort, (*g)->proxyPort());
  EXPECT_FALSE(h->router.appRouter || h->nativeLeakMonitor || h->dnsBarrier);
  EXPECT_TRUE(h->serverRouteOwned);
  EXPECT_FALSE(publishAttachedCandidate(guard, h->router.transitionLease, nullptr))
      << "the relay holds this very attachment";

  auto seen = whoamiThroughRelay((*g)->proxyPort(), tb::Topology::internetHostAddress(),
                                 tb::kWhoamiTcpPort);
  EXPECT_TRUE(seen.ok()) << seen.error().message();
  if (seen.ok()) {
    EXPECT_EQ(seen->address.String(), r.seenAddress);
  }

  closablePtr lease = h->router.transitionLease;
  base::Error down = tearDown(h);
  EXPECT_FALSE(down) << down.message();
  EXPECT_TRUE(publishAttachedCandidate(guard, lease, nullptr)) << "the lease outlived its handle";
  EXPECT_TRUE(isActive(guard));
  readHostFirst();
  r.expectHostIs(*guarded);  // the candidate's host route went with it

  base::Error closed = (*g)->close();
  EXPECT_FALSE(closed) << closed.message();
  r.expectHostIs(*before);
}

}  // namespace guardtest
