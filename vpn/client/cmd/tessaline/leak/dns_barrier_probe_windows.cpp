// The probes that prove each reserved endpoint fail-closed: one fixed DNS
// query, taken by the reservation's own socket, and nothing may come back.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/format.h"
#include "base/host_port.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"

namespace tessaline {
namespace {

using clock = std::chrono::steady_clock;

// "ZT", recursion desired, one question: localhost A IN.
constexpr std::array<char, 27> kProbeQuery = {'Z',  'T',  0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x09, 'l',  'o',  'c',  'a',  'l',
                                              'h',  'o',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};

// Short slices, so a wait never outlives its deadline by much.
constexpr std::chrono::milliseconds kWaitSlice{50};

struct ioOutcome {
  bool timedOut = false;
  int bytes = 0;
  base::Error err;
};

int sliceUntil(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice).count());
}

bool wouldBlock() {
  return win::WSAGetLastError() == static_cast<int>(win::WSAEWOULDBLOCK);
}

// Room to write is looked for at least once per piece: a probe scheduled
// late still writes where there was room in time.
ioOutcome writeBefore(win::SOCKET s, const char* buf, int len, clock::time_point deadline) {
  int sent = 0;
  while (sent < len) {
    win::WSAPOLLFD p{s, win::POLLOUT, 0};
    int n = win::WSAPoll(&p, 1, sliceUntil(deadline));
    if (n < 0) return {false, sent, base::wrap("wait", lastSocketError())};
    if (n == 0) {
      if (clock::now() >= deadline) return {true, sent, base::Error()};
      continue;
    }
    int put = win::send(s, buf + sent, len - sent, 0);
    if (put >= 0) {
      sent += put;
      continue;
    }
    if (!wouldBlock()) return {false, sent, base::wrap("write", lastSocketError())};
  }
  return {false, sent, base::Error()};
}

base::Error timeoutError(const char* what) {
  return base::errorf("%s: i/o timeout: %w", what,
                      base::winError(static_cast<uint32_t>(win::WSAETIMEDOUT)));
}

// "udp", "udp4", "udp6" (or tcp): the kind must match, and a family digit the
// address.
base::Result<socketAddress> endpointAddress(const std::string& network, const char* kind,
                                            const std::string& endpoint) {
  std::string family = network.substr(0, 3) == kind ? network.substr(3) : "?";
  if (family != "" && family != "4" && family != "6") {
    return base::errorf("unknown network %s", network);
  }
  std::string host, port;
  if (auto err = base::splitHostPort(endpoint, host, port)) return err;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return base::errorf("address %s: invalid port", endpoint);
  }
  auto addr = socketAddressOf(host, static_cast<int>(p));
  if (!addr) return base::errorf("address %s: not an IP address", endpoint);
  bool v6 = addr->family() == win::AF_INET6;
  if ((family == "4" && v6) || (family == "6" && !v6)) {
    return base::errorf("address %s: not of network %s", endpoint, network);
  }
  return *addr;
}

// A connect whose limit passed before the prober looked: done is done.
connectOutcome connectedNow(win::SOCKET s) {
  win::WSAPOLLFD p{s, win::POLLOUT, 0};
  if (win::WSAPoll(&p, 1, 0) <= 0) return {true, base::Error()};
  int soErr = 0;
  int len = sizeof soErr;
  if (win::getsockopt(s, win::SOL_SOCKET, win::SO_ERROR, reinterpret_cast<char*>(&soErr), &len) !=
      0) {
    return {false, lastSocketError()};
  }
  if (soErr != 0) return {false, base::winError(static_cast<uint32_t>(soErr))};
  return {};
}

base::Result<socketHandle> dial(const std::string& network, const char* kind, int type,
                                const std::string& endpoint, std::chrono::nanoseconds limit) {
  auto addr = endpointAddress(network, kind, endpoint);
  if (!addr.ok()) return base::errorf("dial %s %s: %w", network, endpoint, addr.error());
  socketHandle s = openSocket(addr->family(), type);
  if (!s.ok()) return base::errorf("dial %s %s: socket: %w", network, endpoint, lastSocketError());
  auto [ctx, cancel] = base::withTimeout(base::background(), limit);
  connectOutcome c = connectWithin(ctx, s.get(), *addr);
  cancel();
  if (c.ended) c = connectedNow(s.get());
  if (c.ended) return base::errorf("dial %s %s: %w", network, endpoint, timeoutError("connect"));
  if (c.err) return base::errorf("dial %s %s: connect: %w", network, endpoint, c.err);
  return s;
}

// What a probe's query met, judged by what ours saw and never by when.
struct probeKind {
  bool stream;
  const char* response;   // what came back from someone else
  const char* elsewhere;  // ours never saw the query
};
constexpr probeKind kDatagramProbe{false, "unexpected DNS response from reserved endpoint",
                                   "reserved DNS endpoint's query was taken by another socket"};
constexpr probeKind kStreamProbe{true, "unexpected TCP DNS response from reserved endpoint",
                                 "reserved TCP DNS endpoint was accepted by another listener"};

struct probeSelf {
  socketAddress address;
  uint64_t idleAtSend = 0;
};

base::Result<socketAddress> localAddress(win::SOCKET s) {
  socketAddress self;
  self.length = sizeof self.storage;
  if (win::getsockname(s, reinterpret_cast<win::SOCKADDR*>(&self.storage), &self.length) != 0) {
    return base::wrap("probe's own address", lastSocketError());
  }
  return self;
}

// A datagram of ours is done once ours took it; a connection once it ended
// after ours took it. Two idle waits of ours begun after the query went out
// leave it to another socket. The slices only let the record be looked at.
base::Error awaitVerdict(win::SOCKET s, const probeKind& kind, const probeSelf& self,
                         const dnsBarrierSocketRecord& ours) {
  const win::SOCKADDR* me = self.address.get();
  const int meLength = self.address.length;
  for (;;) {
    win::WSAPOLLFD p{s, win::POLLIN, 0};
    int n = win::WSAPoll(&p, 1, static_cast<int>(kWaitSlice.count()));
    if (n < 0) return base::wrap("wait", lastSocketError());
    if (n > 0) {
      std::array<char, 512> buf{};
      int got = win::recv(s, buf.data(), buf.size(), 0);
      if (got > 0) return base::newError(kind.response);
      if (got < 0 && wouldBlock()) continue;
      if (!kind.stream && got == 0)
        return base::newError("unexpected empty DNS response from reserved endpoint");
      base::Error err = got < 0 ? base::wrap("read", lastSocketError()) : base::Error();
      if (!kind.stream || !isScopedDNSBarrierCloseError(err)) return err;
      // Ours records a connection before it closes it.
      if (ours.tookFrom(me, meLength)) return base::Error();
      return base::newError("reserved TCP DNS endpoint was closed by another listener");
    }
    if (ours.tookFrom(me, meLength)) {
      if (!kind.stream) return base::Error();
      continue;
    }
    if (ours.idleWaits() >= self.idleAtSend + 2 && !ours.tookFrom(me, meLength)) {
      return base::newError(kind.elsewhere);
    }
    if (ours.hasEnded() && !ours.tookFrom(me, meLength)) {
      return base::newError("the reserved endpoint's own task has ended");
    }
  }
}

base::Error probeWith(const std::string& network, const std::string& endpoint,
                      std::chrono::nanoseconds limit, const dnsBarrierSocketRecord& ours,
                      const probeKind& kind) {
  auto conn = kind.stream ? dial(network, "tcp", win::SOCK_STREAM, endpoint, limit)
                          : dial(network, "udp", win::SOCK_DGRAM, endpoint, limit);
  if (!conn.ok()) return conn.error();
  auto address = localAddress(conn->get());
  if (!address.ok()) return address.error();
  std::array<char, 2 + kProbeQuery.size()> framed{0, static_cast<char>(kProbeQuery.size())};
  std::copy(kProbeQuery.begin(), kProbeQuery.end(), framed.begin() + 2);
  const char* query = kind.stream ? framed.data() : framed.data() + 2;
  const int length = static_cast<int>(kind.stream ? framed.size() : kProbeQuery.size());
  ioOutcome w = writeBefore(conn->get(), query, length, clock::now() + limit);
  if (w.err && !(kind.stream && isScopedDNSBarrierCloseError(w.err))) return w.err;
  if (w.timedOut) return timeoutError("write");
  // Read once the query is out: the second idle wait from here began with it
  // already queued at whichever socket holds it.
  probeSelf self{*address, ours.idleWaits()};
  return awaitVerdict(conn->get(), kind, self, ours);
}

}  // namespace

base::Error probeScopedDNSBarrierUDP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit,
                                     const dnsBarrierSocketRecord& ours) {
  return probeWith(network, endpoint, limit, ours, kDatagramProbe);
}

base::Error probeScopedDNSBarrierTCP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit,
                                     const dnsBarrierSocketRecord& ours) {
  return probeWith(network, endpoint, limit, ours, kStreamProbe);
}

bool isScopedDNSBarrierCloseError(const base::Error& err) {
  if (!err) return true;
  if (auto code = base::winErrorCode(err)) {
    if (*code == win::WSAENOTSOCK || *code == win::WSAECONNRESET || *code == win::WSAECONNABORTED)
      return true;
  }
  std::string text = base::toLowerASCII(err.message());
  for (const char* word : {"reset", "forcibly closed", "aborted"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessaline
