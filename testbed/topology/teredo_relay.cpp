#include "testbed/topology/teredo_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace tessaline::testbed {
namespace {

constexpr size_t kMaxPacket = 65535;

sockaddr_in sockaddrOf(const teredo::Mapping& m) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(m.port);
  std::memcpy(&sa.sin_addr, m.address.data(), 4);
  return sa;
}

teredo::Mapping mappingOf(const sockaddr_in& sa) {
  teredo::Mapping m;
  std::memcpy(m.address.data(), &sa.sin_addr, 4);
  m.port = ntohs(sa.sin_port);
  return m;
}

}  // namespace

base::Result<std::unique_ptr<TeredoEndpoint>> TeredoEndpoint::start(const Config& config, int tunFd,
                                                                    int udpFd) {
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    int e = errno;
    ::close(tunFd);
    ::close(udpFd);
    return base::errorf("Teredo endpoint: eventfd: %s", std::strerror(e));
  }
  std::unique_ptr<TeredoEndpoint> ep(new TeredoEndpoint(config, tunFd, udpFd, stopFd));
  ep->thread_ = std::thread([p = ep.get()] { p->run(); });
  return ep;
}

TeredoEndpoint::~TeredoEndpoint() {
  stop();
}

void TeredoEndpoint::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&tun_, &udp_, &stopFd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void TeredoEndpoint::run() {
  pollfd fds[3] = {{tun_, POLLIN, 0}, {udp_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) || fds[1].revents & (POLLERR | POLLNVAL))
      return;
    if (fds[0].revents & POLLIN) fromTun();
    if (fds[1].revents & POLLIN) fromUdp();
  }
}

// Every packet the kernel routed into the tunnel, wrapped; until none is left.
void TeredoEndpoint::fromTun() {
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    ssize_t n = ::read(tun_, buf.data(), buf.size());
    if (n < 0) return;
    std::span<const uint8_t> packet(buf.data(), static_cast<size_t>(n));
    sockaddr_in to{};
    if (config_.role == Role::client) {
      if (!teredo::clientSends(packet, config_.own)) {
        ++dropped_;
        continue;
      }
      to = sockaddrOf({config_.relay, teredo::kRelayPort});
    } else {
      auto path = teredo::relayReturnPath(packet);
      if (!path) {
        ++dropped_;
        continue;
      }
      to = sockaddrOf(*path);
    }
    if (::sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(packet.size())) {
      ++wrapped_;
    } else {
      ++dropped_;
    }
  }
}

// Every datagram waiting, unwrapped when its sender may speak for the packet.
void TeredoEndpoint::fromUdp() {
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::span<const uint8_t> packet(buf.data(), static_cast<size_t>(n));
    bool ok = false;
    if (from.sin_family == AF_INET) {
      teredo::Mapping sender = mappingOf(from);
      ok = config_.role == Role::client
               ? sender == teredo::Mapping{config_.relay, teredo::kRelayPort} &&
                     teredo::clientAccepts(packet, config_.own)
               : teredo::relayAccepts(packet, sender);
    }
    if (ok && ::write(tun_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
      ++unwrapped_;
    } else {
      ++dropped_;
    }
  }
}

}  // namespace tessaline::testbed
