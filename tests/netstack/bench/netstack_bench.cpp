// netstack_bench: bulk TCP throughput and connection set-up rate through the
// user-space stack against the Linux kernel over a TUN, next to the
// kernel-to-kernel figures over a veth pair between two namespaces.
// Run as root; every namespace is the bench's own.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

Figures kernelToKernel() {
  auto a = tessaline::testbed::Netns::create();
  auto b = tessaline::testbed::Netns::create();
  if (!a.ok() || !b.ok()) return {};
  std::string cmd = "ip link add tslbench0 type veth peer name tslbench1 netns " + (*b)->name();
  (*a)->exec(cmd);
  (*a)->exec("ip link set tslbench0 mtu 1400 up && ip addr add 10.88.0.1/24 dev tslbench0");
  (*b)->exec("ip link set tslbench1 mtu 1400 up && ip addr add 10.88.0.2/24 dev tslbench1");
  Fd listener;
  (void)(*b)->run([&] {
    socklen_t len;
    auto ss = sockAddr("10.88.0.2:5001", len);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    listen(fd, 512);
    listener = Fd(fd);
  });
  std::atomic<bool> stop{false};
  auto server = sinkServer(listener.fd, stop);
  Figures f;
  (void)(*a)->run([&] { f = kernelSocketsTo([] { return connectHere("10.88.0.2:5001"); }); });
  stop = true;
  server.join();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds = std::atof(argv[1]);
  if (!tessaline::testbed::canUseNamespaces()) {
    std::fprintf(stderr, "netstack_bench: needs root, /dev/net/tun and network namespaces\n");
    return 1;
  }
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
  return 0;
}
