#include "tests/netstack/kernel_peer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace netstack::testing {

std::unique_ptr<KernelPeer> KernelPeer::start(bool forwarder, Options opts,
                                              std::chrono::nanoseconds udpIdle,
                                              tessaline::testbed::PathImpairment imp) {
  if (!tessaline::testbed::canUseNamespaces()) return nullptr;
  auto ns = tessaline::testbed::Netns::create();
  if (!ns.ok()) return nullptr;
  std::unique_ptr<KernelPeer> p(new KernelPeer);
  p->ns_ = std::move(*ns);
  // A clean path takes a queue a core, as a multi-queue NIC would; an
  // impaired one keeps one queue, so that each direction is one seeded stream.
  size_t queues = imp.toStack.any() || imp.toKernel.any()
                      ? 1
                      : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<int> fds;
  auto err = p->ns_->run([&] {
    auto r = tessaline::testbed::openTunQueues(kTun, true, queues);
    if (r.ok()) fds = *r;
  });
  if (err || fds.empty()) return nullptr;
  p->ns_->exec(
      "ip link set tsl0 mtu 1400 txqueuelen 4096 up && ip addr add 10.77.0.1/24 dev tsl0 && "
      "ip -6 addr add fd77::1/64 dev tsl0 nodad && ip route add 198.18.0.0/15 dev tsl0 && "
      "ip -6 route add 2001:db8:18::/48 dev tsl0");
  opts.mtu = 1400;
  if (forwarder) {
    opts.forwarder = p->echo_.forwarder(udpIdle);
  } else {
    opts.localAddresses = {*base::ipAddress::parse("10.77.0.2"),
                           *base::ipAddress::parse("fd77::2")};
    if (opts.dnsServers.empty()) opts.dnsServers = {*base::ipAddress::parse("10.77.0.1")};
  }
  auto s = Stack::create(opts);
  if (!s.ok()) {
    for (int fd : fds) close(fd);
    return nullptr;
  }
  p->stack_ = *s;
  p->pump_ = std::make_unique<tessaline::testbed::TunPump>(fds, p->stack_, imp, true);
  return p;
}

KernelPeer::~KernelPeer() {
  pump_.reset();  // closes the stack, which ends the echo workers
  echo_.join();
}

sockaddr_storage sockAddr(const std::string& endpoint, socklen_t& len) {
  sockaddr_storage ss{};
  auto hp = *splitHostPort(endpoint);
  auto ip = *base::ipAddress::parse(hp.first);
  if (ip.is6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(hp.second);
    std::memcpy(&s6->sin6_addr, ip.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(hp.second);
    std::memcpy(&s4->sin_addr, ip.bytes().data(), 4);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

Fd kernelListen(const KernelPeer& p, const std::string& endpoint, int rcvbuf) {
  Fd out;
  (void)p.ns().run([&] {
    socklen_t len;
    auto ss = sockAddr(endpoint, len);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 256) == 0) {
      out = Fd(fd);
    } else {
      close(fd);
    }
  });
  return out;
}

Fd kernelConnect(const KernelPeer& p, const std::string& endpoint) {
  Fd out;
  (void)p.ns().run([&] {
    socklen_t len;
    auto ss = sockAddr(endpoint, len);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      out = Fd(fd);
    } else {
      close(fd);
    }
  });
  return out;
}

Fd kernelUdp(const KernelPeer& p, const std::string& bindTo) {
  Fd out;
  (void)p.ns().run([&] {
    socklen_t len;
    auto ss = sockAddr(bindTo, len);
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      out = Fd(fd);
    } else {
      close(fd);
    }
  });
  return out;
}

bool sendAllFd(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::vector<uint8_t> recvAllFd(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace netstack::testing
