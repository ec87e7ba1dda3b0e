// Throughput and CPU per gigabyte through our tunnel between two namespaces, each direction,
// against plain TCP over the same veth without the tunnel, in the same run: medians of the
// rounds, each direction's ratio, download against upload, and the machine's load.
//
//   wg_bench [megabytes per run, default 1024] [rounds, default 3] [--wireguard-go]
//
// --wireguard-go adds the old reference, another implementation on the same veth, one
// direction; it is not run by default.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/format.h"
#include "platform/wg/crypto.h"
#include "testbed/topology/build_tree.h"
#include "tests/wg/harness.h"

using namespace std::chrono_literals;

namespace {

// CPU seconds a process used so far (user + system).
double cpuSeconds(int pid) {
  std::ifstream f(base::sprintf("/proc/%d/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int k = 3; k <= 15; k++) {
    in >> field;
    if (k == 14) utime = std::stoul(field);
    if (k == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The pid of the tunnel process itself (the child of "ip netns exec" is replaced by exec).
int tunnelPid(const wgtest::Child& c) {
  return c.pid();
}

struct Result {
  double seconds = 0, cpu = 0;
  size_t bytes = 0;
};

// One TCP transfer from the "from" namespace to a server at ip in the "to" namespace.
Result measure(const std::string& from, const std::string& to, const std::string& ip,
               const std::vector<const wgtest::Child*>& procs, size_t bytes) {
  double cpu0 = 0;
  for (auto* p : procs) cpu0 += cpuSeconds(tunnelPid(*p));
  auto t0 = std::chrono::steady_clock::now();
  size_t got = wgtest::tcpTransfer(from, to, ip, bytes);
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = 0;
  for (auto* p : procs) cpu1 += cpuSeconds(tunnelPid(*p));
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0, got};
}

Result measure(const wgtest::NsPair& ns, const std::vector<const wgtest::Child*>& procs,
               size_t bytes) {
  return measure(ns.a.name(), ns.b.name(), "10.97.0.2", procs, bytes);
}

double rate(const Result& r) {
  return r.seconds > 0 ? double(r.bytes) / r.seconds : 0;
}

// The round of median throughput.
Result median(std::vector<Result> v) {
  std::sort(v.begin(), v.end(), [](const Result& x, const Result& y) { return rate(x) < rate(y); });
  return v[v.size() / 2];
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  return base::sprintf("%.2f %.2f %.2f", a, b, c);
}

void print(const char* name, const Result& r) {
  double gb = double(r.bytes) / 1e9;
  std::printf("%-14s %8.1f Mbit/s  %6.2f CPU s/GB  (%zu bytes in %.2f s)\n", name,
              r.seconds > 0 ? double(r.bytes) * 8 / r.seconds / 1e6 : 0, gb > 0 ? r.cpu / gb : 0,
              r.bytes, r.seconds);
}

std::string writeConf(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (!wgtest::isRoot() || !wgtest::haveTun()) {
    std::fprintf(stderr, "wg_bench: needs root and /dev/net/tun\n");
    return 2;
  }
  std::vector<std::string> args;
  bool wireguardGo = false;
  for (int k = 1; k < argc; k++) {
    if (std::strcmp(argv[k], "--wireguard-go") == 0)
      wireguardGo = true;
    else
      args.push_back(argv[k]);
  }
  size_t megabytes = args.size() > 0 ? std::stoul(args[0]) : 1024;
  size_t rounds = args.size() > 1 ? std::max<size_t>(1, std::stoul(args[1])) : 3;
  size_t bytes = megabytes << 20;
  std::printf("load before: %s, %ld cores\n", load().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  wg::Key ka = wg::generatePrivateKey(), kb = wg::generatePrivateKey();
  int pid = getpid();
  Result ours, theirs;
  {
    wgtest::NsPair ns;
    std::string ia = base::sprintf("tslba%d", pid % 100000),
                ib = base::sprintf("tslbb%d", pid % 100000);
    auto ca = writeConf(base::sprintf("/tmp/tsl-wg-bench-%d-a.conf", pid),
                        base::sprintf("private_key=%s\nlisten_port=51840\npublic_key=%s\nendpoint="
                                      "10.77.0.2:51841\nallowed_ip=10.97.0.2/32\n",
                                      wg::toHex(ka), wg::toHex(wg::publicKey(kb))));
    auto cb = writeConf(
        base::sprintf("/tmp/tsl-wg-bench-%d-b.conf", pid),
        base::sprintf("private_key=%s\nlisten_port=51841\npublic_key=%s\nallowed_ip=10.97.0.1/32\n",
                      wg::toHex(kb), wg::toHex(wg::publicKey(ka))));
    wgtest::Child na(ns.a.name(), {tessaline::testbed::builtFile(AWG_NODE_PATH), "--interface", ia,
                                   "--config", ca, "--address", "10.97.0.1/24"});
    wgtest::Child nb(ns.b.name(), {tessaline::testbed::builtFile(AWG_NODE_PATH), "--interface", ib,
                                   "--config", cb, "--address", "10.97.0.2/24"});
    struct stat st {};
    wgtest::eventually(
        [&] {
          return stat(("/var/run/wireguard/" + ia + ".sock").c_str(), &st) == 0 &&
                 stat(("/var/run/wireguard/" + ib + ".sock").c_str(), &st) == 0;
        },
        5s);
    if (!wgtest::ping(ns.a.name(), "10.97.0.2", 5s))
      std::fprintf(stderr, "wg_bench: our tunnel did not come up\n");
    wgtest::tcpTransfer(ns.a.name(), ns.b.name(), "10.97.0.2", 16 << 20);  // warm up
    std::vector<Result> up, down, plainUp, plainDown;
    for (size_t r = 0; r < rounds; r++) {
      up.push_back(measure(ns.a.name(), ns.b.name(), "10.97.0.2", {&na, &nb}, bytes));
      down.push_back(measure(ns.b.name(), ns.a.name(), "10.97.0.1", {&na, &nb}, bytes));
      // The same veth without the tunnel: the tunnel's processes stay idle.
      plainUp.push_back(measure(ns.a.name(), ns.b.name(), "10.77.0.2", {}, bytes));
      plainDown.push_back(measure(ns.b.name(), ns.a.name(), "10.77.0.1", {}, bytes));
    }
    ours = median(up);
    Result oursDown = median(down), refUp = median(plainUp), refDown = median(plainDown);
    std::remove(ca.c_str());
    std::remove(cb.c_str());
    std::printf("TCP, %zu MiB, one stream, veth between two namespaces, medians of %zu rounds\n",
                megabytes, rounds);
    print("plain upload", refUp);
    print("plain download", refDown);
    print("ours upload", ours);
    print("ours download", oursDown);
    if (rate(refUp) > 0 && rate(refDown) > 0 && rate(ours) > 0) {
      std::printf("upload ratio ours/plain: %.3f\n", rate(ours) / rate(refUp));
      std::printf("download ratio ours/plain: %.3f\n", rate(oursDown) / rate(refDown));
      std::printf("ours download/upload: %.2f\n", rate(oursDown) / rate(ours));
    }
  }
  if (wireguardGo) {
    wgtest::NsPair ns;
    std::string ia = base::sprintf("tslga%d", pid % 100000),
                ib = base::sprintf("tslgb%d", pid % 100000);
    std::vector<std::string> env = {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                    "wireguard-go", "-f"};
    auto argvA = env, argvB = env;
    argvA.push_back(ia);
    argvB.push_back(ib);
    for (auto& i : {ia, ib}) std::remove(("/var/run/wireguard/" + i + ".sock").c_str());
    wgtest::Child ga(ns.a.name(), argvA), gb(ns.b.name(), argvB);
    struct stat st {};
    wgtest::eventually(
        [&] {
          return stat(("/var/run/wireguard/" + ia + ".sock").c_str(), &st) == 0 &&
                 stat(("/var/run/wireguard/" + ib + ".sock").c_str(), &st) == 0;
        },
        5s);
    auto fa = writeConf(base::sprintf("/tmp/tsl-wg-bench-%d-a.key", pid), wg::toBase64(ka) + "\n");
    auto fb = writeConf(base::sprintf("/tmp/tsl-wg-bench-%d-b.key", pid), wg::toBase64(kb) + "\n");
    ns.a.exec(base::sprintf(
        "wg set %s private-key %s listen-port 51840 peer %s endpoint 10.77.0.2:51841 allowed-ips "
        "10.97.0.2/32 && ip addr add 10.97.0.1/24 dev %s && ip link set %s up",
        ia, fa, wg::toBase64(wg::publicKey(kb)), ia, ia));
    ns.b.exec(
        base::sprintf("wg set %s private-key %s listen-port 51841 peer %s allowed-ips 10.97.0.1/32 "
                      "&& ip addr add 10.97.0.2/24 dev %s && ip link set %s up",
                      ib, fb, wg::toBase64(wg::publicKey(ka)), ib, ib));
    std::remove(fa.c_str());
    std::remove(fb.c_str());
    if (!wgtest::ping(ns.a.name(), "10.97.0.2", 5s))
      std::fprintf(stderr, "wg_bench: reference tunnel did not come up\n");
    wgtest::tcpTransfer(ns.a.name(), ns.b.name(), "10.97.0.2", 16 << 20);
    theirs = measure(ns, {&ga, &gb}, bytes);
  }
  if (wireguardGo) {
    print("wireguard-go", theirs);
    if (theirs.seconds > 0 && ours.seconds > 0 && theirs.bytes && ours.bytes)
      std::printf("upload ratio ours/wireguard-go: %.2f\n", rate(ours) / rate(theirs));
  }
  std::printf("load after: %s\n", load().c_str());
  return 0;
}
