// Cost of one physical network change of the testbed, against a reference
// measured in the same run: one iproute2 address add and delete on the same
// link (what each step of a change made through commands would cost).
// Run by hand as root, not by ctest:  network_change_bench [changes]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testbed/topology/topology.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessaline::testbed::Topology;

double msSince(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0) n = 200;
  if (!tessaline::testbed::topologySupported()) {
    std::fprintf(stderr, "network_change_bench: needs root and iproute2\n");
    return 1;
  }
  auto t = Topology::build({});
  if (!t) {
    std::fprintf(stderr, "network_change_bench: %s\n", t.error().message().c_str());
    return 1;
  }
  Topology& topo = **t;
  // The first change sets up the pool; it is not what is measured.
  if (base::Error e = topo.changePhysicalNetwork(0)) {
    std::fprintf(stderr, "network_change_bench: %s\n", e.message().c_str());
    return 1;
  }

  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (base::Error e = topo.changePhysicalNetwork(0)) {
      std::fprintf(stderr, "network_change_bench: change %d: %s\n", i, e.message().c_str());
      return 1;
    }
  }
  double change = msSince(start, n);

  const std::string& peer = topo.adapters()[0].ispPeer;
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    for (const char* verb : {"add", "del"}) {
      auto r = tessaline::testbed::runCommand(
          {"ip", "-n", topo.ispNamespace(), "addr", verb, "10.200.0.1/24", "dev", peer});
      if (!r) {
        std::fprintf(stderr, "network_change_bench: %s\n", r.error().message().c_str());
        return 1;
      }
    }
  }
  double reference = msSince(start, n);

  std::printf("network change: %.3f ms  reference (ip addr add+del): %.3f ms  ratio %.2f\n", change,
              reference, change / reference);
  return 0;
}
