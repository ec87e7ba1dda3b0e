/*
 * Opens TCP connections to literal addresses and moves bytes over them under one absolute
 * deadline. Dial checks the network and address, connects within the timeout and hands back the
 * socket together with a fresh deadline and the caller's context. The send and receive functions
 * try the socket first and wait only when it would block, so a whole exchange shares that deadline
 * instead of getting a new one per call.
 */
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/host_port.h"
#include "base/ip_address.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

constexpr auto kWaitSlice = 20ms;

const base::Error& errIOTimeout() {
  static const base::Error e = base::newError("i/o timeout");
  return e;
}

std::optional<int> parsePort(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "443x"; "-1" parses and falls to the range check.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Waits for events until the deadline or the end of the dial's context;
// the timeout or the context's error when either came first.
base::Error waitBefore(const dialedConn& c, short events) {
  for (;;) {
    // With 50 ms left, idle passes wait about 20, 20 and 10 ms. The cast drops fractions, so less
    // than 1 ms left already counts as a timeout.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - steadyClock::now());
    if (left <= 0ms) return errIOTimeout();
    auto ready = waitSocket(c.ctx, c.sock.get(), events, std::min(left, kWaitSlice));
    // An empty result is taken as the end of the context, while zero means the slice passed
    // without an event and the loop goes round again.
    if (!ready) return c.ctx->err();
    if (*ready != 0) return base::Error();
  }
}

bool wouldBlock() {
  return win::WSAGetLastError() == static_cast<int>(win::WSAEWOULDBLOCK);
}

}  // namespace

base::Result<dialedConn> timeoutProxyDialer::Dial(const base::ContextPtr& ctx,
                                                  const std::string& network,
                                                  const std::string& address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::errorf("dial %s %s: unknown network", network, address);
  }
  std::string host, portText;
  if (base::Error err = base::splitHostPort(address, host, portText)) {
    return base::errorf("dial %s: %w", network, err);
  }
  auto port = parsePort(portText);
  auto to = port ? socketAddressOf(host, *port) : std::nullopt;
  if (!to) return base::errorf("dial %s %s: not an address literal", network, address);
  bool v4 = to->family() == win::AF_INET;
  if ((network == "tcp4" && !v4) || (network == "tcp6" && v4)) {
    return base::errorf("dial %s %s: address of the other family", network, address);
  }
  socketHandle s = openSocket(to->family(), win::SOCK_STREAM);
  if (!s.ok()) return base::errorf("dial %s %s: %w", network, address, lastSocketError());
  // A null ctx becomes the background context, because waitBefore later calls err() through the
  // stored pointer.
  const base::ContextPtr parent = ctx ? ctx : base::background();
  auto [connectCtx, cancel] = base::withTimeout(parent, timeout);
  connectOutcome out = connectWithin(connectCtx, s.get(), *to);
  cancel();
  if (out.ended) {
    // connectCtx ends either with its parent or by its own timer, so the parent is asked first to
    // tell a cancelled dial from a slow one.
    base::Error why = parent->done() ? parent->err() : errIOTimeout();
    return base::errorf("dial %s %s: %w", network, address, why);
  }
  if (out.err) return base::errorf("dial %s %s: %w", network, address, out.err);
  dialedConn c;
  c.sock = std::move(s);
  c.deadline = steadyClock::now() + timeout;
  // The parent is kept, not connectCtx, which is already cancelled here and would end every later
  // wait at once.
  c.ctx = parent;
  return c;
}

proxyDialer timeoutProxyDialer::dialer() const {
  timeoutProxyDialer self = *this;
  return [self](const base::ContextPtr& ctx, const std::string& network,
                const std::string& address) { return self.Dial(ctx, network, address); };
}

base::Error sendAllBefore(const dialedConn& c, std::string_view data) {
  while (!data.empty()) {
    int n = win::send(c.sock.get(), data.data(), static_cast<int>(data.size()), 0);
    if (n > 0) {
      // A send may take only part of the buffer: 300 of 1000 bytes leaves 700 for the next pass.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && !wouldBlock()) return base::errorf("write: %w", lastSocketError());
    if (base::Error err = waitBefore(c, win::POLLOUT)) return base::errorf("write: %w", err);
  }
  return base::Error();
}

base::Result<std::string> recvExactBefore(const dialedConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    int r = win::recv(c.sock.get(), out.data() + got, static_cast<int>(n - got), 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero means the peer closed its side before n bytes came; it sets no socket error, so it must
    // be handled before wouldBlock.
    if (r == 0) return base::newError("read: unexpected EOF");
    if (!wouldBlock()) return base::errorf("read: %w", lastSocketError());
    if (base::Error err = waitBefore(c, win::POLLIN)) return base::errorf("read: %w", err);
  }
  return out;
}

}  // namespace tessaline
