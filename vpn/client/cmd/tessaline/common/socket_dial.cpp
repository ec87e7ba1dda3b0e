#include "vpn/client/cmd/tessaline/common/socket_dial.h"

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/win/ws2tcpip.h"

namespace tessaline {
namespace {

constexpr std::chrono::milliseconds kConnectSlice(20);

}  // namespace

base::Error startWinsock() {
  static std::once_flag once;
  static base::Error failed;
  std::call_once(once, [] {
    win::WSADATA data{};
    if (int rc = win::WSAStartup(win::MAKEWORD(2, 2), &data); rc != 0) {
      failed = base::errorf("WSAStartup: %w", base::winError(static_cast<uint32_t>(rc)));
    }
  });
  return failed;
}

base::Error lastSocketError() {
  return base::winError(static_cast<uint32_t>(win::WSAGetLastError()));
}

socketHandle& socketHandle::operator=(socketHandle&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = o.release();
  }
  return *this;
}

win::SOCKET socketHandle::release() {
  win::SOCKET s = s_;
  s_ = win::INVALID_SOCKET;
  return s;
}

void socketHandle::reset() {
  if (ok()) win::closesocket(s_);
  s_ = win::INVALID_SOCKET;
}

socketHandle openSocket(int family, int type) {
  if (startWinsock()) return socketHandle();
  return socketHandle(win::socket(family, type, 0));
}

base::Error setNonBlocking(win::SOCKET s, bool on) {
  win::u_long mode = on ? 1 : 0;
  if (win::ioctlsocket(s, win::FIONBIO, &mode) != 0) return lastSocketError();
  return base::Error();
}

std::optional<short> waitSocket(const base::ContextPtr& ctx, win::SOCKET s, short events,
                                std::chrono::milliseconds slice) {
  if (ctx && ctx->done()) return std::nullopt;
  win::WSAPOLLFD p{s, events, 0};
  int n = win::WSAPoll(&p, 1, static_cast<int>(slice.count()));
  if (n <= 0) return 0;
  return p.revents;
}

std::optional<socketAddress> socketAddressOf(const std::string& ip, int port) {
  socketAddress out;
  auto* v4 = reinterpret_cast<win::SOCKADDR_IN*>(&out.storage);
  if (win::inet_pton(win::AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = win::AF_INET;
    v4->sin_port = win::htons(static_cast<win::u_short>(port));
    out.length = sizeof *v4;
    return out;
  }
  out = socketAddress{};
  auto* v6 = reinterpret_cast<win::SOCKADDR_IN6*>(&out.storage);
  if (win::inet_pton(win::AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = win::AF_INET6;
    v6->sin6_port = win::htons(static_cast<win::u_short>(port));
    out.length = sizeof *v6;
    return out;
  }
  return std::nullopt;
}

connectOutcome connectWithin(const base::ContextPtr& ctx, win::SOCKET s, const socketAddress& to) {
  if (base::Error err = setNonBlocking(s, true)) return {false, err};
  if (win::connect(s, to.get(), to.length) == 0) return {};
  if (win::WSAGetLastError() != static_cast<int>(win::WSAEWOULDBLOCK)) {
    return {false, lastSocketError()};
  }
  for (;;) {
    auto ready = waitSocket(ctx, s, win::POLLOUT, kConnectSlice);
    if (!ready) return {true, base::Error()};
    if (*ready != 0) break;
  }
  int soErr = 0;
  int len = sizeof soErr;
  if (win::getsockopt(s, win::SOL_SOCKET, win::SO_ERROR, reinterpret_cast<char*>(&soErr), &len) !=
      0) {
    return {false, lastSocketError()};
  }
  if (soErr != 0) return {false, base::winError(static_cast<uint32_t>(soErr))};
  return {};
}

}  // namespace tessaline
