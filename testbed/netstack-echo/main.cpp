// netstack-echo: attaches the user-space stack in forwarder mode to a TUN in
// a network namespace and serves echo (every port but 9) and discard (port 9)
// for TCP and UDP on any destination routed into the TUN.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "testbed/netstack-echo/echo_service.h"
#include "testbed/netstack-echo/netns.h"
#include "testbed/netstack-echo/tun_pump.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: netstack-echo --netns NAME [--tun NAME] [--mtu N] [--route PREFIX]...\n"
               "                     [--impair-in SPEC] [--impair-out SPEC] [--seed N]\n"
               "  routes default to 198.18.0.0/15 and 2001:db8:18::/48; the kernel side\n"
               "  gets 10.200.0.1 and fd00:200::1 on the TUN\n"
               "  SPEC: loss=0.05,reorder=0.1,dup=0.01,delay=5ms,hold=1ms (any subset);\n"
               "  in: towards the stack, out: towards the kernel\n");
}

bool safeArg(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '/' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline::testbed;
  std::string netns, tun = "tsl-echo0";
  size_t mtu = 1420;
  std::vector<std::string> routes;
  PathImpairment imp;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--netns") {
      netns = next();
    } else if (a == "--tun") {
      tun = next();
    } else if (a == "--mtu") {
      mtu = std::strtoul(next().c_str(), nullptr, 10);
    } else if (a == "--route") {
      routes.push_back(next());
    } else if (a == "--impair-in" || a == "--impair-out") {
      auto parsed = parseImpairment(next());
      if (!parsed.ok()) {
        std::fprintf(stderr, "netstack-echo: %s\n", parsed.error().message().c_str());
        return 2;
      }
      (a == "--impair-in" ? imp.toStack : imp.toKernel) = *parsed;
    } else if (a == "--seed") {
      imp.seed = uint32_t(std::strtoul(next().c_str(), nullptr, 10));
    } else {
      usage();
      return 2;
    }
  }
  if (routes.empty()) routes = {"198.18.0.0/15", "2001:db8:18::/48"};
  bool ok = safeArg(netns) && safeArg(tun);
  for (auto& r : routes) ok = ok && safeArg(r);
  if (!ok) {
    usage();
    return 2;
  }
  // The whole process works inside the namespace; the initial one is refused.
  if (auto err = enterNetns(netns)) {
    std::fprintf(stderr, "netstack-echo: %s\n", err.message().c_str());
    return 1;
  }
  auto fd = openTun(tun, true);
  if (!fd.ok()) {
    std::fprintf(stderr, "netstack-echo: %s\n", fd.error().message().c_str());
    return 1;
  }
  std::string ip = "ip -n " + netns + " ";
  std::system(
      (ip + "link set " + tun + " mtu " + std::to_string(mtu) + " txqueuelen 4096 up").c_str());
  // Kernel-side source addresses for traffic into the TUN.
  std::system((ip + "addr add 10.200.0.1/32 dev " + tun).c_str());
  std::system((ip + "-6 addr add fd00:200::1/128 dev " + tun + " nodad").c_str());
  for (auto& r : routes) {
    std::string fam = r.find(':') != std::string::npos ? "-6 " : "";
    std::system((ip + fam + "route add " + r + " dev " + tun).c_str());
  }

  EchoService echo;
  netstack::Options opts;
  opts.mtu = mtu;
  opts.forwarder = echo.forwarder();
  auto stack = netstack::Stack::create(opts);
  if (!stack.ok()) {
    std::fprintf(stderr, "netstack-echo: %s\n", stack.error().message().c_str());
    return 1;
  }
  TunPump pump(*fd, *stack, imp, true);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("netstack-echo: serving on %s in %s\n", tun.c_str(), netns.c_str());
  std::fflush(stdout);
  while (!stopRequested) pause();
  pump.stop();
  echo.join();
  return 0;
}
