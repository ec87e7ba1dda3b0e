// netstack_bench: bulk TCP throughput and connection set-up rate through the
// user-space stack against the Linux kernel over a TUN, next to the
// kernel-to-kernel figures over a veth pair between two namespaces.
// Run as root; every namespace is the bench's own.
// Arguments: [seconds [clean MiB [lossy MiB [runs a row [sections]]]]], by default
// 2 1024 100 3 rate,clean,lossy (sections: a comma list of those three and
// "memory", the peaks of 64 echoed connections and of 1,100 handshakes; "clean8"
// runs only the clean row of 8 connections, and so on).
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testbed/netstack-echo/relay.h"
#include "tests/netstack/kernel_peer.h"
#include "tests/netstack/test_util.h"

using namespace netstack;
using namespace netstack::testing;
using Seconds = std::chrono::duration<double>;

namespace {

double seconds = 2.0;

struct Figures {
  double mbps = 0;   // megabytes per second
  double conns = 0;  // connections per second
};

// A kernel sink: accepts, reads each connection to its end, closes.
std::thread sinkServer(int listenFd, std::atomic<bool>& stop) {
  return std::thread([listenFd, &stop] {
    timeval tv{0, 200000};
    setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      int c = accept(listenFd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        std::vector<uint8_t> buf(256 << 10);
        while (recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        close(c);
      }).detach();
    }
  });
}

// Bulk send for the bench time, then connect/half-close/wait-for-end cycles.
template <class Open, class Send, class Finish>
Figures measure(Open open, Send sendSome, Finish finish) {
  Figures f;
  {
    auto h = open();
    auto start = Clock::now();
    uint64_t bytes = 0;
    while (Seconds(Clock::now() - start).count() < seconds) bytes += sendSome(h);
    finish(h);
    f.mbps = double(bytes) / 1e6 / Seconds(Clock::now() - start).count();
  }
  auto start = Clock::now();
  uint64_t n = 0;
  while (Seconds(Clock::now() - start).count() < seconds) {
    auto h = open();
    finish(h);
    ++n;
  }
  f.conns = double(n) / Seconds(Clock::now() - start).count();
  return f;
}

std::vector<uint8_t> chunk(256 << 10, 0x5a);

Figures kernelSocketsTo(const std::function<Fd()>& connectFn) {
  return measure(
      connectFn,
      [](Fd& c) -> uint64_t {
        ssize_t n = send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        return n > 0 ? uint64_t(n) : 0;
      },
      [](Fd& c) {
        shutdown(c.fd, SHUT_WR);
        uint8_t b[64];
        while (recv(c.fd, b, sizeof b, 0) > 0) {
        }
      });
}

// A kernel client socket made on the calling thread (already in its namespace).
Fd connectHere(const std::string& endpoint) {
  socklen_t len;
  auto ss = sockAddr(endpoint, len);
  Fd c(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  return c;
}

// Two namespaces joined by a veth (MTU 1400), with a kernel sink listening
// on 10.88.0.2:5001 in the second: the clean kernel-to-kernel reference.
struct vethPair {
  std::unique_ptr<tessaline::testbed::Netns> a, b;
  Fd listener;
  std::atomic<bool> stop{false};
  std::thread server;

  static std::unique_ptr<vethPair> open() {
    auto a = tessaline::testbed::Netns::create();
    auto b = tessaline::testbed::Netns::create();
    if (!a.ok() || !b.ok()) return nullptr;
    auto p = std::make_unique<vethPair>();
    p->a = std::move(*a);
    p->b = std::move(*b);
    p->a->exec("ip link add tslbench0 type veth peer name tslbench1 netns " + p->b->name());
    p->a->exec("ip link set tslbench0 mtu 1400 up && ip addr add 10.88.0.1/24 dev tslbench0");
    p->b->exec("ip link set tslbench1 mtu 1400 up && ip addr add 10.88.0.2/24 dev tslbench1");
    (void)p->b->run([&] {
      socklen_t len;
      auto ss = sockAddr("10.88.0.2:5001", len);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
      listen(fd, 512);
      p->listener = Fd(fd);
    });
    p->server = sinkServer(p->listener.fd, p->stop);
    return p;
  }
  void stopSink() {
    stop = true;
    if (server.joinable()) server.join();
  }
  ~vethPair() { stopSink(); }
};

Figures kernelToKernel() {
  auto pair = vethPair::open();
  if (!pair) return {};
  auto& a = pair->a;
  Figures f;
  (void)a->run([&] { f = kernelSocketsTo([] { return connectHere("10.88.0.2:5001"); }); });
  pair->stopSink();
  return f;
}

Figures kernelIntoForwarder() {
  auto peer = KernelPeer::start(true);
  if (!peer) return {};
  Figures f;
  (void)peer->ns().run([&] { f = kernelSocketsTo([] { return connectHere("198.18.0.1:9"); }); });
  return f;
}

Figures dialledToKernel() {
  Options o;
  auto peer = KernelPeer::start(false, o);
  if (!peer) return {};
  Fd listener = kernelListen(*peer, "10.77.0.1:5001");
  std::atomic<bool> stop{false};
  auto server = sinkServer(listener.fd, stop);
  auto f = measure(
      [&] {
        auto c = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5001");
        if (!c.ok()) {
          std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
          std::exit(1);
        }
        return *c;
      },
      [](std::shared_ptr<Conn>& c) -> uint64_t { return c->Write(chunk).valueOr(0); },
      [](std::shared_ptr<Conn>& c) {
        c->CloseWrite();
        std::vector<uint8_t> buf;
        (void)readAll(*c, buf);
        c->Close();
      });
  stop = true;
  server.join();
  return f;
}

// Wall and CPU seconds (the whole process: stack, relay and the kernel's work
// in their system calls) of one fixed transfer.
struct Run {
  double wall = 0, cpu = 0;
  uint64_t bytes = 0;
  bool ok = false;
};

double cpuNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// `parallel` kernel connections from ns to endpoint share `bytes`; each
// half-closes and waits for the far end's close.
Run bulk(const tessaline::testbed::Netns& ns, const std::string& endpoint, uint64_t bytes,
         int parallel) {
  Run r;
  r.bytes = bytes;
  std::atomic<int> failed{0};
  (void)ns.run([&] {
    double cpu0 = cpuNow();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < parallel; ++i) {
      ts.emplace_back([&] {
        Fd c = connectHere(endpoint);
        uint64_t left = bytes / uint64_t(parallel);
        while (c.fd >= 0 && left > 0) {
          ssize_t n =
              send(c.fd, chunk.data(), std::min<uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= uint64_t(n);
        }
        if (c.fd < 0 || left > 0) ++failed;
        shutdown(c.fd, SHUT_WR);
        uint8_t b[64];
        while (recv(c.fd, b, sizeof b, 0) > 0) {
        }
      });
    }
    for (auto& t : ts) t.join();
    r.wall = Seconds(Clock::now() - t0).count();
    r.cpu = cpuNow() - cpu0;
  });
  r.ok = failed == 0;
  return r;
}

// Two namespaces whose TUNs are joined by the impairment relay; the far side
// runs a sink. The kernel-to-kernel reference for lossy paths.
Run kernelThroughRelay(const tessaline::testbed::Impairment& imp, uint64_t bytes) {
  auto a = tessaline::testbed::Netns::create();
  auto b = tessaline::testbed::Netns::create();
  if (!a.ok() || !b.ok()) return {};
  int fa = -1, fb = -1;
  (void)(*a)->run([&] { fa = tessaline::testbed::openTun("tslra").valueOr(-1); });
  (void)(*b)->run([&] { fb = tessaline::testbed::openTun("tslrb").valueOr(-1); });
  if (fa < 0 || fb < 0) return {};
  (*a)->exec("ip link set tslra mtu 1400 txqueuelen 4096 up && ip addr add 10.89.0.1/24 dev tslra");
  (*b)->exec("ip link set tslrb mtu 1400 txqueuelen 4096 up && ip addr add 10.89.0.2/24 dev tslrb");
  tessaline::testbed::Relay relay(std::make_shared<tessaline::testbed::FdTun>(fa, 1400),
                                  std::make_shared<tessaline::testbed::FdTun>(fb, 1400), imp, imp,
                                  5);
  Fd listener;
  (void)(*b)->run([&] {
    socklen_t len;
    auto ss = sockAddr("10.89.0.2:5001", len);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    listen(fd, 512);
    listener = Fd(fd);
  });
  std::atomic<bool> stop{false};
  auto server = sinkServer(listener.fd, stop);
  auto r = bulk(**a, "10.89.0.2:5001", bytes, 1);
  stop = true;
  server.join();
  return r;
}

// The kernel into the stack's discard service, through the same relay.
Run stackThroughRelay(const tessaline::testbed::Impairment& imp, uint64_t bytes, int parallel) {
  auto peer = KernelPeer::start(true, {}, std::chrono::seconds(60),
                                tessaline::testbed::PathImpairment{imp, imp, 5});
  if (!peer) return {};
  return bulk(peer->ns(), "198.18.0.1:9", bytes, parallel);
}

// The kernel to a kernel sink over a veth, for the clean reference.
Run kernelOverVeth(uint64_t bytes, int parallel) {
  auto pair = vethPair::open();
  if (!pair) return {};
  auto& a = pair->a;
  auto r = bulk(*a, "10.88.0.2:5001", bytes, parallel);
  pair->stopSink();
  return r;
}

// Runs reference and stack alternately `reps` times; the median of each by wall time.
template <class Ref, class Stk>
std::pair<Run, Run> alternate(int reps, Ref ref, Stk stack) {
  std::vector<Run> a, b;
  for (int i = 0; i < reps; ++i) {
    a.push_back(ref());
    b.push_back(stack());
  }
  auto median = [](std::vector<Run>& v) {
    std::sort(v.begin(), v.end(), [](const Run& x, const Run& y) {
      // Incomplete runs sort last, as the slowest.
      if (x.ok != y.ok) return x.ok;
      return x.wall < y.wall;
    });
    return v[v.size() / 2];
  };
  return {median(a), median(b)};
}

double mbps(const Run& x) {
  return x.wall > 0 ? double(x.bytes) / 1e6 / x.wall : 0;
}

// The machine's one-minute load, printed beside each row.
std::string loadNow() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = "?";
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
    std::fclose(f);
  }
  std::string s(buf);
  return s.substr(0, s.find(' '));
}

void fixedRow(const char* name, const Run& ref, const Run& r) {
  auto cpuPerGiB = [](const Run& x) { return x.bytes ? x.cpu / (double(x.bytes) / (1 << 30)) : 0; };
  std::printf(
      "%-40s kernel %8.1f MB/s %6.2f CPU s/GiB | stack %8.1f MB/s %6.2f CPU s/GiB | %5.2fx  load "
      "%s%s\n",
      name, mbps(ref), cpuPerGiB(ref), mbps(r), cpuPerGiB(r),
      mbps(ref) > 0 ? mbps(r) / mbps(ref) : 0, loadNow().c_str(),
      !ref.ok ? "  (kernel incomplete)"
      : !r.ok ? "  (stack incomplete)"
              : "");
  std::fflush(stdout);
}

// The process's resident memory now and its peak since the last reset, in MB.
struct Resident {
  double now = 0, peak = 0;
};
Resident resident() {
  Resident r;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long kb = 0;
    if (std::sscanf(line, "VmRSS: %lu kB", &kb) == 1) r.now = double(kb) / 1024;
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) r.peak = double(kb) / 1024;
  }
  std::fclose(f);
  return r;
}
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void memoryRow(const char* name, const Resident& before, const Resident& during,
               const Resident& after, const Stats& peakStats, const Stats& endStats) {
  std::printf(
      "%-40s process MB: %7.1f before, %7.1f peak, %7.1f after | stack buffers MB: %6.1f peak, "
      "%6.1f after  load %s\n",
      name, before.now, during.peak, after.now, double(peakStats.bufferPeak) / 1e6,
      double(endStats.bufferBytes) / 1e6, loadNow().c_str());
  std::fflush(stdout);
}

// `parallel` kernel connections each echoed `bytes` by the forwarder, at once.
void echoBulk(KernelPeer& peer, uint64_t bytes, int parallel) {
  (void)peer.ns().run([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < parallel; ++i) {
      ts.emplace_back([&, i] {
        Fd c = connectHere("198.18.4." + std::to_string(1 + i % 200) + ":7000");
        if (c.fd < 0) return;
        std::thread reader([&] {
          std::vector<uint8_t> buf(256 << 10);
          while (recv(c.fd, buf.data(), buf.size(), 0) > 0) {
          }
        });
        uint64_t left = bytes;
        while (left > 0) {
          ssize_t n =
              send(c.fd, chunk.data(), std::min<uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= uint64_t(n);
        }
        shutdown(c.fd, SHUT_WR);
        reader.join();
      });
    }
    for (auto& t : ts) t.join();
  });
}

// Peak memory of 64 echoed bulk connections, and of 1,100 handshakes never
// completed, and what is left once they are over.
void memorySection(uint64_t cleanMiB) {
  std::printf("\nmemory (the whole process: stack, relay and the kernel side's buffers)\n");
  {
    auto before = resident();
    resetPeak();
    auto peer = KernelPeer::start(true);
    if (!peer) return;
    echoBulk(*peer, (cleanMiB << 20) / 64, 64);
    auto during = resident();
    auto peakStats = peer->stack().stats();
    // The last acknowledgements of the closes may still be on their way.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (peer->stack().stats().bufferBytes > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto endStats = peer->stack().stats();
    auto after = resident();
    char name[64];
    std::snprintf(name, sizeof name, "64 echoed connections, %llu MiB",
                  (unsigned long long)cleanMiB);
    memoryRow(name, before, during, after, peakStats, endStats);
  }
  {
    auto before = resident();
    resetPeak();
    auto peer = KernelPeer::start(true);
    if (!peer) return;
    const auto target = *base::ipAddress::parse("198.18.5.5");
    std::vector<Packet> syns;
    for (uint32_t i = 0; i < 1100; ++i) {
      uint8_t a[4] = {10, 99, uint8_t(i >> 8), uint8_t(i)};
      syns.push_back(
          buildTcpPacket(ipFromWire4(a), target,
                         TcpOut{uint16_t(1024 + i), 80, i * 7919u, 0, kTcpSyn, 65535, 1400}));
    }
    std::vector<std::span<const uint8_t>> spans(syns.begin(), syns.end());
    (void)peer->stack().Write(spans, 0);
    while (peer->stack().stats().inputQueued > 0) std::this_thread::yield();
    auto during = resident();
    auto st = peer->stack().stats();
    memoryRow("1,100 half-open handshakes", before, during, during, st, st);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds = std::atof(argv[1]);
  // Transfer sizes in MiB: clean bulk, then the lossy relay (1 GiB and 100 MiB by default).
  uint64_t cleanMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  uint64_t lossyMiB = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  std::string sections = argc > 5 ? argv[5] : "rate,clean,lossy";
  auto section = [&](const char* name) { return sections.find(name) != std::string::npos; };
  if (!tessaline::testbed::canUseNamespaces()) {
    std::fprintf(stderr, "netstack_bench: needs root, /dev/net/tun and network namespaces\n");
    return 1;
  }
  if (section("rate")) {
    auto ref = kernelToKernel();
    auto fwd = kernelIntoForwarder();
    auto dial = dialledToKernel();
    std::printf("%-44s %12s %14s\n", "path (MTU 1400)", "bulk MB/s", "connections/s");
    auto row = [&](const char* name, const Figures& f) {
      std::printf("%-44s %12.1f %14.0f   (%.2f and %.2f of the kernel)\n", name, f.mbps, f.conns,
                  ref.mbps > 0 ? f.mbps / ref.mbps : 0, ref.conns > 0 ? f.conns / ref.conns : 0);
    };
    std::printf("%-44s %12.1f %14.0f\n", "kernel -> kernel over veth", ref.mbps, ref.conns);
    row("kernel -> stack forwarder over TUN", fwd);
    row("stack dialler -> kernel over TUN", dial);
  }

  std::printf(
      "\nfixed transfers, kernel sender; the reference is kernel to kernel (veth, or\n"
      "the same relay for the lossy rows); CPU is the whole process's; medians of %d\n"
      "runs, reference and stack alternating\n",
      reps);
  // The stack's own single connection, the reference of the row of eight.
  std::optional<Run> single, eight;
  for (int p : {1, 8, 64}) {
    bool one = sections.find("clean" + std::to_string(p) + ",") != std::string::npos ||
               sections.ends_with("clean" + std::to_string(p));
    if (!one && (!section("clean") || sections.find("clean1") != std::string::npos ||
                 sections.find("clean8") != std::string::npos ||
                 sections.find("clean64") != std::string::npos)) {
      continue;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%llu MiB, %d connection%s", (unsigned long long)cleanMiB, p,
                  p > 1 ? "s" : "");
    auto [ref, r] = alternate(
        reps, [&] { return kernelOverVeth(cleanMiB << 20, p); },
        [&] { return stackThroughRelay({}, cleanMiB << 20, p); });
    fixedRow(name, ref, r);
    if (p == 1) single = r;
    if (p == 8) eight = r;
  }
  if (single && eight && mbps(*single) > 0) {
    std::printf(
        "%-40s stack 8 connections %8.1f MB/s | stack 1 connection %8.1f MB/s | %5.2fx  load %s\n",
        "8 connections against our 1", mbps(*eight), mbps(*single), mbps(*eight) / mbps(*single),
        loadNow().c_str());
  }
  if (section("memory")) memorySection(cleanMiB);
  for (double reorder : {0.0, 0.10}) {
    if (!section("lossy")) break;
    for (double loss : {0.01, 0.05, 0.10}) {
      tessaline::testbed::Impairment imp{
          .loss = loss, .reorder = reorder, .delay = std::chrono::milliseconds(1)};
      char name[64];
      std::snprintf(name, sizeof name, "%llu MiB, relay %.0f%% loss%s each way",
                    (unsigned long long)lossyMiB, loss * 100, reorder > 0 ? " 10% reorder" : "");
      auto [ref, r] = alternate(
          reps, [&] { return kernelThroughRelay(imp, lossyMiB << 20); },
          [&] { return stackThroughRelay(imp, lossyMiB << 20, 1); });
      fixedRow(name, ref, r);
    }
  }
  return 0;
}
