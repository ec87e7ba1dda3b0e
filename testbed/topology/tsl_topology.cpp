// tsl-topology: brings a testbed topology up for a local run, prints where
// everything is, and tears it down when stdin closes or on Ctrl-C.
//
//   tsl-topology [--variant ethernet|wifi-ethernet|untrusted-virtual|ethernet-static-dns]
//                [--no-teredo] [--host-dir DIR]
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/format.h"
#include "testbed/topology/topology.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: tsl-topology [--variant "
               "ethernet|wifi-ethernet|untrusted-virtual|ethernet-static-dns] "
               "[--no-teredo] [--host-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::testbed;
  TopologyOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--variant" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v == "ethernet") {
        options.variant = Variant::ethernet;
      } else if (v == "wifi-ethernet") {
        options.variant = Variant::wifiPlusEthernet;
      } else if (v == "untrusted-virtual") {
        options.variant = Variant::untrustedVirtualWins;
      } else if (v == "ethernet-static-dns") {
        options.variant = Variant::ethernetStaticDns;
      } else {
        return usage();
      }
    } else if (a == "--no-teredo") {
      options.teredo = false;
    } else if (a == "--host-dir" && i + 1 < argc) {
      options.hostDir = argv[++i];
    } else {
      return usage();
    }
  }
  if (!topologySupported()) {
    std::fprintf(stderr, "tsl-topology: needs root and iproute2\n");
    return 1;
  }
  auto topo = Topology::build(options);
  if (!topo) {
    std::fprintf(stderr, "tsl-topology: %s\n", topo.error().message().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  auto& t = **topo;
  std::printf("client=%s isp=%s internet=%s host_dir=%s\n", t.clientNamespace().c_str(),
              t.ispNamespace().c_str(), t.internetNamespace().c_str(), t.hostDir().c_str());
  for (auto& a : t.adapters())
    std::printf("adapter=%s alias=\"%s\" luid=%llu address=%s gateway=%s trusted=%d\n",
                a.kernelName.c_str(), a.alias.c_str(), static_cast<unsigned long long>(a.luid),
                a.address4.c_str(), a.gateway4.c_str(), a.trusted ? 1 : 0);
  std::printf("vpn_nodes=");
  for (auto& n : Topology::vpnNodeAddresses()) std::printf("%s ", n.c_str());
  std::printf("\ndns=%s internet_host=%s\n", Topology::dnsServerAddress().c_str(),
              Topology::internetHostAddress().c_str());
  std::printf("internet_host6=%s internet_host_teredo6=%s\n",
              Topology::internetHostAddress6().c_str(),
              Topology::internetHostTeredoAddress6().c_str());
  if (t.teredoLuid())
    std::printf("teredo=%s luid=%llu address=%s relay=%s:3544\n",
                Topology::teredoKernelName().c_str(),
                static_cast<unsigned long long>(t.teredoLuid()), t.teredoAddress().c_str(),
                Topology::teredoRelayAddress().c_str());
  std::fflush(stdout);
  char buf[256];
  while (!stopRequested) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
  }
  if (base::Error e = t.teardown()) {
    std::fprintf(stderr, "tsl-topology: teardown: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
