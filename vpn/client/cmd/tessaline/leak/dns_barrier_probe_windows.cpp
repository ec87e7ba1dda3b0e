// The probes that prove each reserved endpoint fail-closed: one fixed DNS
// query, and nothing may come back.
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

// One recv on the non-blocking socket once it is readable, or the deadline.
ioOutcome readBefore(win::SOCKET s, char* buf, int len, clock::time_point deadline) {
  while (clock::now() < deadline) {
    win::WSAPOLLFD p{s, win::POLLIN, 0};
    int n = win::WSAPoll(&p, 1, sliceUntil(deadline));
    if (n < 0) return {false, 0, base::wrap("wait", lastSocketError())};
    if (n == 0) continue;
    int got = win::recv(s, buf, len, 0);
    if (got >= 0) return {false, got, base::Error()};
    if (!wouldBlock()) return {false, 0, base::wrap("read", lastSocketError())};
  }
  return {true, 0, base::Error()};
}

ioOutcome writeBefore(win::SOCKET s, const char* buf, int len, clock::time_point deadline) {
  int sent = 0;
  while (sent < len) {
    if (clock::now() >= deadline) return {true, sent, base::Error()};
    win::WSAPOLLFD p{s, win::POLLOUT, 0};
    int n = win::WSAPoll(&p, 1, sliceUntil(deadline));
    if (n < 0) return {false, sent, base::wrap("wait", lastSocketError())};
    if (n == 0) continue;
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

base::Result<socketHandle> dial(const std::string& network, const char* kind, int type,
                                const std::string& endpoint, std::chrono::nanoseconds limit) {
  auto addr = endpointAddress(network, kind, endpoint);
  if (!addr.ok()) return base::errorf("dial %s %s: %w", network, endpoint, addr.error());
  socketHandle s = openSocket(addr->family(), type);
  if (!s.ok()) return base::errorf("dial %s %s: socket: %w", network, endpoint, lastSocketError());
  auto [ctx, cancel] = base::withTimeout(base::background(), limit);
  connectOutcome c = connectWithin(ctx, s.get(), *addr);
  cancel();
  if (c.ended) return base::errorf("dial %s %s: %w", network, endpoint, timeoutError("connect"));
  if (c.err) return base::errorf("dial %s %s: connect: %w", network, endpoint, c.err);
  return s;
}

}  // namespace

base::Error probeScopedDNSBarrierUDP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit) {
  auto conn = dial(network, "udp", win::SOCK_DGRAM, endpoint, limit);
  if (!conn.ok()) return conn.error();
  auto deadline = clock::now() + limit;
  ioOutcome w = writeBefore(conn->get(), kProbeQuery.data(), kProbeQuery.size(), deadline);
  if (w.err) return w.err;
  if (w.timedOut) return timeoutError("write");
  std::array<char, 512> buf{};
  ioOutcome r = readBefore(conn->get(), buf.data(), buf.size(), deadline);
  if (r.timedOut) return base::Error();
  if (r.err) return r.err;
  if (r.bytes > 0) return base::newError("unexpected DNS response from reserved endpoint");
  return base::newError("unexpected empty DNS response from reserved endpoint");
}

base::Error probeScopedDNSBarrierTCP(const std::string& network, const std::string& endpoint,
                                     std::chrono::nanoseconds limit) {
  auto conn = dial(network, "tcp", win::SOCK_STREAM, endpoint, limit);
  if (!conn.ok()) return conn.error();
  auto deadline = clock::now() + limit;
  std::array<char, 2 + kProbeQuery.size()> framed{0, static_cast<char>(kProbeQuery.size())};
  std::copy(kProbeQuery.begin(), kProbeQuery.end(), framed.begin() + 2);
  ioOutcome w = writeBefore(conn->get(), framed.data(), framed.size(), deadline);
  if (w.err) return isScopedDNSBarrierCloseError(w.err) ? base::Error() : w.err;
  if (w.timedOut) return timeoutError("write");
  std::array<char, 2> buf{};
  ioOutcome r = readBefore(conn->get(), buf.data(), buf.size(), deadline);
  if (r.timedOut)
    return base::newError("reserved TCP DNS endpoint was accepted by another listener");
  if (r.err) return isScopedDNSBarrierCloseError(r.err) ? base::Error() : r.err;
  if (r.bytes > 0) return base::newError("unexpected TCP DNS response from reserved endpoint");
  return base::Error();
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
