// The transition relay's cost on loopback: bulk echo throughput and
// connections per second through the relay, each against the same echo
// reached directly in the same run; the relay without its owner check shows
// what that check costs per connection.
//
//   transition_relay_bench [bulk MiB] [connections] [parallel]
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/leak_guard/loopback_peer.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"

namespace {

using clock_type = std::chrono::steady_clock;
using relaytest::PeerMode;
using relaytest::UpstreamPeer;

double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}

// MiB/s of one connection writing `mib` MiB and reading the echo back.
double bulk(int port, size_t mib) {
  int fd = relaytest::connectLoopback(port, std::chrono::seconds(30));
  if (fd < 0) return 0;
  const size_t total = mib << 20;
  std::string chunk(256 * 1024, 'b');
  auto start = clock_type::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!relaytest::sendText(fd, chunk)) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  size_t got = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  double s = seconds(clock_type::now() - start);
  relaytest::closeFd(fd);
  if (got != total) std::fprintf(stderr, "bulk: echoed %zu of %zu bytes\n", got, total);
  return static_cast<double>(got) / (1 << 20) / s;
}

// Connections per second: each connects, echoes one byte and closes.
double connectionRate(int port, int connections, int parallel) {
  std::atomic<int> next{0}, failed{0};
  auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < connections) {
        int fd = relaytest::connectLoopback(port);
        bool ok = fd >= 0 && relaytest::sendText(fd, "x") && relaytest::readBytes(fd, 1) == "x";
        if (!ok) failed.fetch_add(1);
        relaytest::closeFd(fd);
      }
    });
  }
  for (auto& t : workers) t.join();
  double s = seconds(clock_type::now() - start);
  if (failed) std::fprintf(stderr, "connections: %d of %d failed\n", failed.load(), connections);
  return (connections - failed.load()) / s;
}

struct attachedRelay {
  tessaline::scopedTransitionRelayPtr relay;
  tessaline::closablePtr lease;
};

attachedRelay relayTo(int port, bool ownerCheck) {
  auto ops = tessaline::defaultScopedTransitionRelayOps();
  if (!ownerCheck) {
    ops.peerOwners = [pid = ops.workerPid](const std::vector<win::SOCKET>& s) {
      return std::vector<base::Result<uint32_t>>(s.size(), pid);
    };
  }
  auto relay = tessaline::startScopedTransitionRelayWith(ops);
  if (!relay.ok()) {
    std::fprintf(stderr, "relay: %s\n", relay.error().message().c_str());
    std::exit(1);
  }
  auto lease = (*relay)->Attach(port);
  if (!lease.ok()) {
    std::fprintf(stderr, "attach: %s\n", lease.error().message().c_str());
    std::exit(1);
  }
  return {*relay, *lease};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int parallel = argc > 3 ? std::atoi(argv[3]) : 32;
  UpstreamPeer echo(PeerMode::echo);
  attachedRelay checked = relayTo(echo.port(), true);
  attachedRelay unchecked = relayTo(echo.port(), false);

  double directBulk = bulk(echo.port(), mib);
  double relayBulk = bulk(checked.relay->Port(), mib);
  std::printf("bulk %zu MiB echo: direct %.0f MiB/s, relay %.0f MiB/s, ratio %.2f\n", mib,
              directBulk, relayBulk, relayBulk / directBulk);

  double directRate = connectionRate(echo.port(), connections, parallel);
  double relayRate = connectionRate(checked.relay->Port(), connections, parallel);
  double bareRate = connectionRate(unchecked.relay->Port(), connections, parallel);
  std::printf(
      "connections (%d, %d parallel): direct %.0f/s, relay %.0f/s, ratio %.2f; relay without "
      "owner check %.0f/s, ratio %.2f\n",
      connections, parallel, directRate, relayRate, relayRate / directRate, bareRate,
      bareRate / directRate);
  (void)checked.relay->Close();
  (void)unchecked.relay->Close();
  return 0;
}
