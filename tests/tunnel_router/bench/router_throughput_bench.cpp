// TCP throughput through the application router, each path against its
// reference measured in the same run on the same veth: the router's direct
// branch against kernel to kernel, and the router's AmneziaWG core against
// the native AmneziaWG tunnel to the same node; and the transition guard's
// road (policy, relay, candidate's SOCKS server) against the same core
// behind its own router, in bulk and in connections per second; and a burst
// of parallel connects with its failures; and UDP flows per second through
// the router's packet device. Prints MiB/s, the ratios and the load; gates
// nothing.
//
//   build/tests/tunnel_router/tunnel_router_bench [--gtest_filter=*Direct*]
//   (env ROUTER_BENCH_MIB, default 64; ROUTER_BENCH_ROUNDS, default 3;
//    ROUTER_BENCH_CONNECTIONS, default 2048; ROUTER_BENCH_PARALLEL, default 256;
//    ROUTER_BENCH_BURST_PARALLEL, default 1024; ROUTER_BENCH_UDP_FLOWS, default
//    1024 a round, all rounds' flows open at once on the router until they expire)
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wg/crypto.h"
#include "testbed/topology/dns_server.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_router/router_awg_node.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/native_tunnel_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"
#include "vpn/client/cmd/tessaline/worker/transition_guard_ops_windows.h"

namespace routertest {
namespace {

using namespace tessaline;
using namespace std::chrono_literals;

size_t envOr(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? size_t(std::atoi(v)) : fallback;
}

struct rates {
  double up = 0, down = 0;  // MiB/s: the client sending, the client receiving
};

class RouterThroughput : public routerAWGNodeTest {
 protected:
  // Seconds for one transfer of bytes between this thread's namespace and
  // the internet host, in the direction asked; 0 when it failed.
  double transfer(bool upload, size_t bytes) {
    int listener = listenOnInternet(nextPort_++);
    EXPECT_GE(listener, 0);
    if (listener < 0) return 0;
    std::thread server([listener, upload, bytes] {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> buf(256 * 1024, 'r');
      if (upload) {
        // The client's clock stops at the byte sent back once everything has
        // arrived, so both paths are timed to the same point.
        size_t got = 0;
        for (ssize_t n; got < bytes && (n = recv(c, buf.data(), buf.size(), 0)) > 0;)
          got += size_t(n);
        char done = got == bytes ? 'k' : 'x';
        (void)send(c, &done, 1, MSG_NOSIGNAL);
      } else {
        for (size_t sent = 0; sent < bytes;) {
          ssize_t n = send(c, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
        }
      }
      close(c);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(nextPort_ - 1);
    inet_pton(AF_INET, tb::Topology::internetHostAddress().c_str(), &to.sin_addr);
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::vector<char> buf(256 * 1024, 's');
      if (upload) {
        size_t sent = 0;
        while (sent < bytes) {
          ssize_t n = send(fd, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
        }
        char done = 0;
        ok = sent == bytes && recv(fd, &done, 1, 0) == 1 && done == 'k';
      } else {
        size_t got = 0;
        for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
        ok = got == bytes;
      }
    } else {
      shutdown(listener, SHUT_RDWR);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    server.join();
    close(listener);
    EXPECT_TRUE(ok) << (upload ? "upload" : "download") << " did not complete";
    return ok ? s : 0;
  }

  // The median of the rounds each way (at least 3): the machine is shared.
  rates measure(size_t mib, size_t rounds) {
    std::vector<double> up, down;
    for (size_t i = 0; i < std::max<size_t>(rounds, 3); ++i) {
      for (bool upload : {true, false}) {
        double s = transfer(upload, mib << 20);
        (upload ? up : down).push_back(s > 0 ? double(mib) / s : 0);
      }
    }
    auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return {median(up), median(down)};
  }

  // The rates while a tunnel brought up by up is in place; torn down after.
  rates through(const std::function<base::Result<tunnelHandlePtr>()>& up, size_t mib,
                size_t rounds) {
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    auto h = up();
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return {};
    rates r = measure(mib, rounds);
    EXPECT_FALSE(tearDown(*h));
    return r;
  }

  // Connections per second to an echo on the internet host: each connects,
  // sends one byte and reads it back; parallel at a time.
  double connectionsPerSecond(size_t total, size_t parallel) {
    return connections(total, parallel).perSecond;
  }

  struct connectRun {
    double perSecond = 0;
    size_t failed = 0;
  };

  connectRun connections(size_t total, size_t parallel) {
    const uint16_t port = nextPort_++;
    int listener = listenOnInternet(port);
    EXPECT_GE(listener, 0);
    if (listener < 0) return {0, total};
    std::atomic<bool> stop{false};
    // One acceptor per client: an answer waits a round trip through the
    // tunnel, which a single acceptor would make the measure.
    std::vector<std::thread> echoes;
    for (size_t t = 0; t < parallel; ++t) {
      echoes.emplace_back([&] {
        while (!stop) {
          int c = accept(listener, nullptr, nullptr);
          if (c < 0) return;
          char b = 0;
          if (recv(c, &b, 1, 0) == 1) (void)send(c, &b, 1, MSG_NOSIGNAL);
          close(c);
        }
      });
    }
    std::atomic<size_t> next{0}, done{0};
    std::mutex failMu;
    std::map<std::string, size_t> failures;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (size_t t = 0; t < parallel; ++t) {
      clients.emplace_back([&] {
        while (next.fetch_add(1) < total) {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          inet_pton(AF_INET, tb::Topology::internetHostAddress().c_str(), &to.sin_addr);
          char b = 'c';
          if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::lock_guard lock(failMu);
            ++failures["connect: " + std::string(strerror(errno))];
          } else if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
            std::lock_guard lock(failMu);
            ++failures["send: " + std::string(strerror(errno))];
          } else if (ssize_t n = recv(fd, &b, 1, 0); n != 1) {
            std::lock_guard lock(failMu);
            ++failures[n == 0 ? std::string("recv: closed")
                              : "recv: " + std::string(strerror(errno))];
          } else {
            done.fetch_add(1);
          }
          close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    shutdown(listener, SHUT_RDWR);
    for (auto& e : echoes) e.join();
    close(listener);
    if (done.load() != total)
      std::printf("  %zu of %zu connections failed\n", total - done.load(), total);
    for (const auto& [why, n] : failures) std::printf("    %zu %s\n", n, why.c_str());
    return {s > 0 ? double(done.load()) / s : 0, total - done.load()};
  }

  bringUpResult router(const char* mode) {
    // Nothing is listed by name here, so in "only" every connection takes the
    // direct branch and in "exclude" every one the VPN branch.
    trafficPolicy policy{mode, {}, {"unused.test"}, {}};
    return bringUpApplicationAWGCore(run_, nullptr, policy, candidate());
  }

  uint16_t nextPort_ = 7200;
};

std::string loadNow();

void report(const char* path, const rates& r, const char* reference, const rates& ref) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-34s up %8.1f MiB/s  down %8.1f MiB/s\n", reference, ref.up, ref.down);
  std::printf("%-34s up %8.1f MiB/s  down %8.1f MiB/s  ratio up %.2f down %.2f, load %s\n", path,
              r.up, r.down, ratio(r.up, ref.up), ratio(r.down, ref.down), loadNow().c_str());
}

size_t benchMiB() {
  return envOr("ROUTER_BENCH_MIB", 64);
}
size_t benchRounds() {
  return envOr("ROUTER_BENCH_ROUNDS", 3);
}

TEST_F(RouterThroughput, DirectBranchAgainstKernelToKernel) {
  std::printf("TCP, %zu MiB each way, median of %zu rounds\n", benchMiB(),
              std::max<size_t>(benchRounds(), 3));
  rates kernel = measure(benchMiB(), benchRounds());
  rates direct = through([&] { return router("only_domains"); }, benchMiB(), benchRounds());
  report("app -> router -> direct", direct, "kernel -> kernel", kernel);
}

TEST_F(RouterThroughput, AmneziaWGCoreAgainstNativeTunnel) {
  std::printf("TCP, %zu MiB each way, median of %zu rounds\n", benchMiB(),
              std::max<size_t>(benchRounds(), 3));
  rates native =
      through([&] { return bringUpNativeAmneziaWG(run_, candidate(), defaultNativeAWGOps()); },
              benchMiB(), benchRounds());
  rates core = through([&] { return router("exclude_domains"); }, benchMiB(), benchRounds());
  report("app -> router -> AmneziaWG core", core, "native AmneziaWG", native);
}

size_t benchConnections() {
  return envOr("ROUTER_BENCH_CONNECTIONS", 2048);
}

TEST_F(RouterThroughput, GuardRelayAgainstOwnRouter) {
  const size_t parallel = envOr("ROUTER_BENCH_PARALLEL", 256);
  std::printf("TCP, %zu MiB each way, median of %zu rounds; %zu connections, %zu at a time\n",
              benchMiB(), std::max<size_t>(benchRounds(), 3), benchConnections(), parallel);
  double ownCPS = 0, guardCPS = 0;
  rates own = through(
      [&]() -> bringUpResult {
        auto h = router("exclude_domains");
        if (h.ok()) ownCPS = connectionsPerSecond(benchConnections(), parallel);
        return h;
      },
      benchMiB(), benchRounds());

  workerConfig cfg = candidate();
  cfg.KillSwitch = true;
  cfg.TrafficMode = "exclude_domains";
  auto guard = startScopedTransitionGuard(run_, cfg);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  rates guarded = through(
      [&]() -> bringUpResult {
        auto h = bringUpTunnelWithTransitionGuard(run_, *guard, cfg, defaultBringUpDispatchOps());
        if (h.ok()) guardCPS = connectionsPerSecond(benchConnections(), parallel);
        return h;
      },
      benchMiB(), benchRounds());
  EXPECT_FALSE(closeScopedTransitionGuard(*guard));
  report("policy -> relay -> core SOCKS", guarded, "own router -> core SOCKS", own);
  std::printf("connections/s: own router %.0f, through the relay %.0f, ratio %.2f\n", ownCPS,
              guardCPS, ownCPS > 0 ? guardCPS / ownCPS : 0.0);
}

}  // namespace
}  // namespace routertest

namespace routertest {
namespace {

// The machine's load averages over 1, 5 and 15 minutes, as printed beside
// each row: the machine is shared.
std::string loadNow() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A burst of parallel connects, on the router of its own and behind the
// guard: the failed connections of the worst of the rounds (the goal is
// none) and the median connections per second.
TEST_F(RouterThroughput, BurstOfParallelConnects) {
  const size_t parallel = envOr("ROUTER_BENCH_BURST_PARALLEL", 1024);
  const size_t rounds = std::max<size_t>(benchRounds(), 3);
  auto row = [&](const char* path, const std::function<connectRun()>& run) {
    std::vector<double> cps;
    size_t worst = 0;
    for (size_t i = 0; i < rounds; ++i) {
      connectRun r = run();
      cps.push_back(r.perSecond);
      worst = std::max(worst, r.failed);
    }
    std::sort(cps.begin(), cps.end());
    std::printf(
        "%-34s %zu connections, %zu at a time: failed %zu (worst of %zu), "
        "median %.0f connections/s, load %s\n",
        path, benchConnections(), parallel, worst, rounds, cps[cps.size() / 2], loadNow().c_str());
  };
  {
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    auto h = router("exclude_domains");
    ASSERT_TRUE(h.ok()) << h.error().message();
    row("router burst, own router", [&] { return connections(benchConnections(), parallel); });
    EXPECT_FALSE(tearDown(*h));
  }
  workerConfig cfg = candidate();
  cfg.KillSwitch = true;
  cfg.TrafficMode = "exclude_domains";
  auto guard = startScopedTransitionGuard(run_, cfg);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  {
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    auto h = bringUpTunnelWithTransitionGuard(run_, *guard, cfg, defaultBringUpDispatchOps());
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (h.ok()) {
      row("router burst, behind the guard",
          [&] { return connections(benchConnections(), parallel); });
      EXPECT_FALSE(tearDown(*h));
    }
  }
  EXPECT_FALSE(closeScopedTransitionGuard(*guard));
}

// New UDP flows per second to an echo on the internet host, parallel at a
// time: each flow a socket of its own that sends one datagram and waits for
// it back.
struct flowRun {
  double perSecond = 0;
  size_t failed = 0;
};

flowRun udpFlows(tb::Topology& topo, uint16_t port, size_t total, size_t parallel) {
  const std::string host = tb::Topology::internetHostAddress();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  int echo = -1;
  base::Error err = topo.runOnThreadIn(topo.internetNamespace(), [&]() -> base::Error {
    echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(echo, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return base::newError("bind failed");
    return base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  if (err) {
    if (echo >= 0) close(echo);
    return {0, total};
  }
  timeval tick{0, 100000};
  setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  // Room for every flow's datagram at once, so one echo thread loses none.
  int room = 8 << 20;
  if (setsockopt(echo, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(echo, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    char b[64];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) (void)sendto(echo, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::atomic<size_t> next{0}, done{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (size_t t = 0; t < parallel; ++t) {
    clients.emplace_back([&] {
      timeval wait{2, 0};
      while (next.fetch_add(1) < total) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char b = 'u';
        if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            send(fd, &b, 1, 0) == 1 && recv(fd, &b, 1, 0) == 1)
          done.fetch_add(1);
        close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  echoer.join();
  close(echo);
  return {s > 0 ? double(done.load()) / s : 0, total - done.load()};
}

// UDP flows per second through the router's direct branch against kernel to
// kernel: the medians of the rounds (at least 3), with the flows that got no
// answer.
TEST_F(RouterThroughput, UdpFlowsPerSecondAgainstKernelToKernel) {
  const size_t parallel = envOr("ROUTER_BENCH_PARALLEL", 256);
  const size_t flows = envOr("ROUTER_BENCH_UDP_FLOWS", 1024);
  const size_t rounds = std::max<size_t>(benchRounds(), 3);
  auto median = [&](size_t& failed) {
    std::vector<double> fps;
    for (size_t i = 0; i < rounds; ++i) {
      flowRun r = udpFlows(*topo_, nextPort_++, flows, parallel);
      fps.push_back(r.perSecond);
      failed = std::max(failed, r.failed);
    }
    std::sort(fps.begin(), fps.end());
    return fps[fps.size() / 2];
  };
  size_t kernelFailed = 0, routerFailed = 0;
  const double kernel = median(kernelFailed);
  scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
  auto h = router("only_domains");
  ASSERT_TRUE(h.ok()) << h.error().message();
  const double routed = median(routerFailed);
  EXPECT_FALSE(tearDown(*h));
  std::printf(
      "%-34s %zu UDP flows, %zu at a time: %8.0f flows/s, kernel %8.0f, ratio %.2f, "
      "unanswered %zu (kernel %zu, worst of %zu), load %s\n",
      "app -> router -> direct", flows, parallel, routed, kernel,
      kernel > 0 ? routed / kernel : 0.0, routerFailed, kernelFailed, rounds, loadNow().c_str());
}

// Connections per second at ROUTER_BENCH_PARALLEL at a time through the
// router, by branch, against kernel to kernel on the same path with no tunnel
// up: the medians of the rounds (at least 3), reference first.
TEST_F(RouterThroughput, ConnectionsPerSecondAgainstKernelToKernel) {
  const size_t parallel = envOr("ROUTER_BENCH_PARALLEL", 256);
  const size_t rounds = std::max<size_t>(benchRounds(), 3);
  auto median = [&] {
    std::vector<double> cps;
    for (size_t i = 0; i < rounds; ++i)
      cps.push_back(connectionsPerSecond(benchConnections(), parallel));
    std::sort(cps.begin(), cps.end());
    return cps[cps.size() / 2];
  };
  const double kernel = median();
  auto row = [&](const char* path, double cps) {
    std::printf(
        "%-34s %zu connections, %zu at a time: %8.0f connections/s, kernel %8.0f, "
        "ratio %.2f, load %s\n",
        path, benchConnections(), parallel, cps, kernel, kernel > 0 ? cps / kernel : 0.0,
        loadNow().c_str());
  };
  for (const char* mode : {"only_domains", "exclude_domains"}) {
    scopedTunnelTeardownLimits slack({.closeTimeout = 30s, .releaseTimeout = 30s});
    auto h = router(mode);
    ASSERT_TRUE(h.ok()) << h.error().message();
    row(std::string(mode) == "only_domains" ? "app -> router -> direct"
                                            : "app -> router -> AmneziaWG core",
        median());
    EXPECT_FALSE(tearDown(*h));
  }
}

}  // namespace
}  // namespace routertest
