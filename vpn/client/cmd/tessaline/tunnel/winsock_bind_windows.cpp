#include "vpn/client/cmd/tessaline/tunnel/winsock_bind_windows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/win/mswsock.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2ipdef.h"
#include "platform/win/ws2tcpip.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {
namespace {

constexpr size_t kMaxBatch = 128;
// Room for bursts of the device's datagrams while the receiver decrypts.
constexpr int kSocketBuffer = 7 << 20;
constexpr int kSendWaitMs = 100;
// The longest a blocked receive goes without looking for a close or a move.
constexpr int kPollSliceMs = 500;
// One segmented send: at most this many datagrams (what a Linux path takes,
// the narrower of the two hosts) and bytes (a UDP payload over IPv4).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSendBytes = 65000;
// The largest coalesced receive, and so the buffer one receive fills.
constexpr win::DWORD kMaxCoalesced = 65535;

base::Error socketError(const char* what) {
  return base::errorf("%s: %w", what, lastSocketError());
}

int sockaddrOf(const wg::Endpoint& ep, win::SOCKADDR_STORAGE& ss) {
  ss = {};
  if (ep.is4()) {
    auto* a = reinterpret_cast<win::SOCKADDR_IN*>(&ss);
    a->sin_family = win::AF_INET;
    a->sin_port = win::htons(ep.port);
    std::memcpy(&a->sin_addr, ep.ip.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<win::SOCKADDR_IN6*>(&ss);
  a->sin6_family = win::AF_INET6;
  a->sin6_port = win::htons(ep.port);
  std::memcpy(&a->sin6_addr, ep.ip.data(), 16);
  return sizeof *a;
}

wg::Endpoint endpointOf(const win::SOCKADDR_STORAGE& ss) {
  if (ss.ss_family == win::AF_INET) {
    auto* a = reinterpret_cast<const win::SOCKADDR_IN*>(&ss);
    return wg::Endpoint::v4(reinterpret_cast<const uint8_t*>(&a->sin_addr),
                            win::ntohs(a->sin_port));
  }
  if (ss.ss_family == win::AF_INET6) {
    auto* a = reinterpret_cast<const win::SOCKADDR_IN6*>(&ss);
    return wg::Endpoint::v6(a->sin6_addr.u.Byte, win::ntohs(a->sin6_port));
  }
  return wg::Endpoint();
}

uint16_t boundPort(win::SOCKET s) {
  win::SOCKADDR_STORAGE ss{};
  int len = sizeof ss;
  if (win::getsockname(s, reinterpret_cast<win::SOCKADDR*>(&ss), &len) != 0) return 0;
  return endpointOf(ss).port;
}

// A non-blocking UDP socket of family bound to port (0: any).
base::Result<socketHandle> openUdp(int family, uint16_t port) {
  socketHandle s = openSocket(family, win::SOCK_DGRAM);
  if (!s.ok()) return socketError("socket");
  if (auto err = setNonBlocking(s.get(), true)) return base::wrap("non-blocking", err);
  int one = 1;
  if (family == win::AF_INET6)
    win::setsockopt(s.get(), win::IPPROTO_IPV6, win::IPV6_V6ONLY,
                    reinterpret_cast<const char*>(&one), sizeof one);
  // Smaller buffers only cost throughput: a refusal is no failure.
  win::setsockopt(s.get(), win::SOL_SOCKET, win::SO_RCVBUF,
                  reinterpret_cast<const char*>(&kSocketBuffer), sizeof kSocketBuffer);
  win::setsockopt(s.get(), win::SOL_SOCKET, win::SO_SNDBUF,
                  reinterpret_cast<const char*>(&kSocketBuffer), sizeof kSocketBuffer);
  win::SOCKADDR_STORAGE ss{};
  ss.ss_family = static_cast<win::ADDRESS_FAMILY>(family);
  reinterpret_cast<win::SOCKADDR_IN*>(&ss)->sin_port = win::htons(port);
  int len = family == win::AF_INET ? sizeof(win::SOCKADDR_IN) : sizeof(win::SOCKADDR_IN6);
  if (win::bind(s.get(), reinterpret_cast<const win::SOCKADDR*>(&ss), len) != 0)
    return base::errorf("bind port %d: %w", port, lastSocketError());
  // Without coalescing (an older host) each receive takes one datagram.
  win::WSASetUdpRecvMaxCoalescedSize(s.get(), kMaxCoalesced);
  return s;
}

// WSARecvMsg, which Winsock hands out per socket; null where it lacks it.
win::LPFN_WSARECVMSG recvMsgOf(win::SOCKET s) {
  win::LPFN_WSARECVMSG fn = nullptr;
  win::GUID id = win::WSAID_WSARECVMSG;
  win::DWORD got = 0;
  if (win::WSAIoctl(s, win::SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                    &got, nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

struct sockets {
  socketHandle v4, v6;
  uint16_t port = 0;
  win::LPFN_WSARECVMSG recvMsg = nullptr;
  bool open() const { return v4.ok() || v6.ok(); }
};

bool codeIs(const base::Error& err, win::DWORD code) {
  auto c = base::winErrorCode(err);
  return c && *c == code;
}

// An IPv4 and an IPv6 socket on one port; without IPv6 on the host, IPv4 alone.
base::Result<sockets> openSockets(uint16_t port) {
  for (int attempt = 0; attempt < 100; attempt++) {
    sockets out;
    auto s4 = openUdp(win::AF_INET, port);
    if (!s4.ok()) return base::wrap("listen udp4", s4.error());
    out.port = boundPort(s4->get());
    auto s6 = openUdp(win::AF_INET6, out.port);
    if (!s6.ok()) {
      if (codeIs(s6.error(), win::WSAEADDRINUSE) && port == 0) continue;  // choose again
      if (!codeIs(s6.error(), win::WSAEAFNOSUPPORT) && !codeIs(s6.error(), win::WSAEADDRNOTAVAIL))
        return base::wrap("listen udp6", s6.error());
    } else {
      out.v6 = std::move(*s6);
    }
    out.v4 = std::move(*s4);
    out.recvMsg = recvMsgOf(out.v4.get());
    if (!out.recvMsg) return base::errorf("WSARecvMsg: %w", lastSocketError());
    return out;
  }
  return base::newError("listen udp: no port free on both families");
}

// Wakes a receiver blocked in WSAPoll: a datagram to a loopback socket of its
// own, the one thing every poll set can wait on besides the bind's sockets.
class waker {
 public:
  base::Error open() {
    auto s = openUdp(win::AF_INET, 0);
    if (!s.ok()) return base::wrap("wake socket", s.error());
    s_ = std::move(*s);
    auto* a = reinterpret_cast<win::SOCKADDR_IN*>(&to_);
    a->sin_family = win::AF_INET;
    a->sin_port = win::htons(boundPort(s_.get()));
    a->sin_addr.S_un.S_addr = win::htonl(win::INADDR_LOOPBACK);
    return base::Error();
  }
  win::SOCKET get() const { return s_.get(); }
  void wake() {
    char b = 1;
    win::sendto(s_.get(), &b, 1, 0, reinterpret_cast<const win::SOCKADDR*>(&to_),
                sizeof(win::SOCKADDR_IN));
  }
  void drain() {
    char b[16];
    while (win::recv(s_.get(), b, sizeof b, 0) > 0) {
    }
  }

 private:
  socketHandle s_;
  win::SOCKADDR_STORAGE to_{};
};

class winsockBind : public wg::Bind {
 public:
  explicit winsockBind(size_t batch) : batch_(std::clamp<size_t>(batch, 1, kMaxBatch)) {}
  ~winsockBind() override { close(); }

  base::Result<uint16_t> open(uint16_t port) override {
    std::lock_guard op(opMu_);
    {
      std::shared_lock lock(mu_);
      if (socks_.open()) return base::newError("bind already open");
    }
    if (!wakeReady_) {
      if (auto err = wake_.open()) return err;
      wakeReady_ = true;
    }
    auto s = openSockets(port);
    if (!s.ok()) return s.error();
    std::unique_lock lock(mu_);
    wake_.drain();
    socks_ = std::move(*s);
    {
      std::lock_guard g(swapMu_);
      closing_ = false;
    }
    return socks_.port;
  }

  base::Result<uint16_t> reopen(uint16_t port) override {
    std::lock_guard op(opMu_);
    {
      std::shared_lock lock(mu_);
      if (!socks_.open()) return base::newError("bind not open");
    }
    auto s = openSockets(port);
    if (!s.ok()) return s.error();
    sockets old = swapIn(std::move(*s));
    std::shared_lock lock(mu_);
    return socks_.port;
  }

  // Windows has no packet marks; routing keeps the device's datagrams off
  // the tunnel instead.
  base::Error setMark(uint32_t mark) override {
    if (mark == 0) return base::Error();
    return base::newError("packet marks are not supported on Windows");
  }

  base::Error close() override {
    std::lock_guard op(opMu_);
    {
      std::lock_guard g(swapMu_);
      closing_ = true;
    }
    // Wake the receiver first: it holds the sockets while it waits.
    if (wakeReady_) wake_.wake();
    std::unique_lock lock(mu_);
    socks_ = sockets();
    return base::Error();
  }

  base::Result<size_t> receive(wg::Datagram* msgs, size_t count) override {
    count = std::min(count, batch_);
    for (;;) {
      // The sockets stay open while they are in use here; close and reopen wait for that.
      std::shared_lock lock(mu_);
      if (!socks_.open()) return base::newError("bind closed");
      // What a coalesced receive left over comes first: no poll would report it.
      if (size_t n = takeHeld(msgs, count)) return n;
      win::WSAPOLLFD p[3] = {{wake_.get(), win::POLLIN, 0},
                             {socks_.v4.get(), win::POLLIN, 0},
                             {socks_.v6.get(), win::POLLIN, 0}};
      int ready = win::WSAPoll(p, 3, kPollSliceMs);
      if (ready < 0) {
        if (win::WSAGetLastError() == static_cast<int>(win::WSAEINTR)) continue;
        return socketError("poll udp");
      }
      // A wake datagram that never came (loopback down) must not hold a
      // close or a move for ever: each slice looks whether one is asked.
      if (p[0].revents || (ready == 0 && swapOrCloseAsked())) {
        lock.unlock();
        if (!waitSwap()) return base::newError("bind closed");
        continue;
      }
      size_t n = 0;
      for (int k = 1; k < 3 && n < count; k++) {
        if (p[k].revents & (win::POLLIN | win::POLLERR)) n += drain(p[k].fd, msgs + n, count - n);
      }
      if (n) return n;
    }
  }

  base::Error send(const wg::Datagram* msgs, size_t count, const wg::Endpoint& to) override {
    std::shared_lock lock(mu_);
    win::SOCKET s = to.is4()   ? socks_.v4.get()
                    : to.is6() ? socks_.v6.get()
                               : win::INVALID_SOCKET_WINDOWS;
    if (s == win::INVALID_SOCKET_WINDOWS)
      return base::errorf("no socket for endpoint %s", to.String());
    win::SOCKADDR_STORAGE dest;
    int destLen = sockaddrOf(to, dest);
    for (size_t k = 0; k < count;) {
      size_t n = runLength(msgs + k, count - k);
      if (auto err = sendRun(s, msgs + k, n, dest, destLen)) return err;
      k += n;
    }
    return base::Error();
  }

  size_t batchSize() const override { return batch_; }
  // The device's standard bind, on this host's sockets.
  std::string typeName() const override { return "StdNetBind"; }

 private:
  // The datagrams from msgs on that one segmented send can carry: of one
  // size, the last of them perhaps shorter.
  size_t runLength(const wg::Datagram* msgs, size_t count) const {
    size_t size = msgs[0].size, total = size, n = 1;
    if (!segmenting_.load(std::memory_order_relaxed) || size == 0) return 1;
    while (n < count && n < kMaxSegments && msgs[n].size <= size && msgs[n].size > 0 &&
           total + msgs[n].size <= kMaxSendBytes) {
      total += msgs[n].size;
      if (msgs[n++].size < size) break;
    }
    return n;
  }

  // Sends n datagrams as one segmented send (one plain datagram for n = 1).
  base::Error sendRun(win::SOCKET s, const wg::Datagram* msgs, size_t n,
                      win::SOCKADDR_STORAGE& dest, int destLen) {
    win::WSABUF bufs[kMaxSegments];
    for (size_t k = 0; k < n; k++)
      bufs[k] = {static_cast<win::ULONG>(msgs[k].size), reinterpret_cast<char*>(msgs[k].data)};
    alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD))] = {};
    win::WSAMSG m{};
    m.name = reinterpret_cast<win::SOCKADDR*>(&dest);
    m.namelen = destLen;
    m.lpBuffers = bufs;
    m.dwBufferCount = static_cast<win::ULONG>(n);
    if (n > 1) {
      m.Control = {sizeof control, control};
      auto* c = win::WSA_CMSG_FIRSTHDR(&m);
      c->cmsg_len = win::WSA_CMSG_LEN(sizeof(win::DWORD));
      c->cmsg_level = win::IPPROTO_UDP;
      c->cmsg_type = win::UDP_SEND_MSG_SIZE;
      auto size = static_cast<win::DWORD>(msgs[0].size);
      std::memcpy(win::WSA_CMSG_DATA(c), &size, sizeof size);
    }
    for (;;) {
      win::DWORD sent = 0;
      if (win::WSASendMsg(s, &m, 0, &sent, nullptr, nullptr) == 0) return base::Error();
      auto code = static_cast<win::DWORD>(win::WSAGetLastError());
      if (code == win::WSAEINTR) continue;
      if (code == win::WSAEWOULDBLOCK || code == win::WSAENOBUFS) {
        win::WSAPOLLFD p{s, win::POLLOUT, 0};
        win::WSAPoll(&p, 1, kSendWaitMs);
        continue;
      }
      if (n > 1 && (code == win::WSAEINVAL || code == win::WSAEOPNOTSUPP)) {
        // A host without send segmentation: one datagram a send from now on.
        segmenting_.store(false, std::memory_order_relaxed);
        for (size_t k = 0; k < n; k++)
          if (auto err = sendRun(s, msgs + k, 1, dest, destLen)) return err;
        return base::Error();
      }
      return base::errorf("send udp: %w", base::winError(code));
    }
  }

  // Hands out what is left of the last coalesced receive, up to count.
  size_t takeHeld(wg::Datagram* msgs, size_t count) {
    size_t n = 0;
    while (n < count && held_.at < held_.end) {
      size_t len = std::min(held_.segment, held_.end - held_.at);
      // A datagram larger than its slot arrives empty: the device drops it as malformed.
      msgs[n].size = len <= msgs[n].capacity ? len : 0;
      if (msgs[n].size) std::memcpy(msgs[n].data, held_.bytes.data() + held_.at, len);
      msgs[n++].from = held_.from;
      held_.at += len;
    }
    return n;
  }

  // Every datagram waiting on s, up to count, after those held from before.
  size_t drain(win::SOCKET s, wg::Datagram* msgs, size_t count) {
    size_t n = takeHeld(msgs, count);
    while (n < count) {
      win::SOCKADDR_STORAGE from{};
      alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD)) * 2];
      win::WSABUF buf{kMaxCoalesced, reinterpret_cast<char*>(held_.bytes.data())};
      win::WSAMSG m{};
      m.name = reinterpret_cast<win::SOCKADDR*>(&from);
      m.namelen = sizeof from;
      m.lpBuffers = &buf;
      m.dwBufferCount = 1;
      m.Control = {sizeof control, control};
      win::DWORD got = 0;
      if (socks_.recvMsg(s, &m, &got, nullptr, nullptr) != 0) {
        auto code = static_cast<win::DWORD>(win::WSAGetLastError());
        // An ICMP error of an earlier send: nothing lost, nothing to take.
        if (code == win::WSAECONNRESET) continue;
        if (code != win::WSAEMSGSIZE) break;  // would block, or the socket failed
        // Cut short: it arrives empty, and the device drops it as malformed.
        msgs[n].size = 0;
        msgs[n++].from = endpointOf(from);
        continue;
      }
      held_.at = 0;
      held_.end = held_.segment = got;
      held_.from = endpointOf(from);
      for (auto* c = win::WSA_CMSG_FIRSTHDR(&m); c; c = win::WSA_CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != win::IPPROTO_UDP || c->cmsg_type != win::UDP_COALESCED_INFO) continue;
        win::DWORD size = 0;
        std::memcpy(&size, win::WSA_CMSG_DATA(c), sizeof size);
        if (size > 0) held_.segment = size;
      }
      n += takeHeld(msgs + n, count - n);
    }
    return n;
  }

  // Puts the new sockets in place once the receiver has let go of the old ones; returns those.
  sockets swapIn(sockets next) {
    {
      std::lock_guard g(swapMu_);
      swapping_ = true;
    }
    wake_.wake();
    {
      std::unique_lock lock(mu_);
      std::swap(socks_, next);
      wake_.drain();
    }
    {
      std::lock_guard g(swapMu_);
      swapping_ = false;
    }
    swapCv_.notify_all();
    return next;
  }

  bool swapOrCloseAsked() {
    std::lock_guard g(swapMu_);
    return swapping_ || closing_;
  }

  // After a wake: true when it was a swap, which is then over; false when the bind closed.
  bool waitSwap() {
    std::unique_lock g(swapMu_);
    swapCv_.wait(g, [&] { return !swapping_; });
    return !closing_;
  }

  // What one receive took and the device had no slot for yet.
  struct heldDatagrams {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kMaxCoalesced);
    size_t at = 0, end = 0, segment = 0;
    wg::Endpoint from;
  };

  size_t batch_;
  std::atomic<bool> segmenting_{true};
  heldDatagrams held_;  // the receiver's alone
  std::mutex opMu_;     // serialises open, reopen and close
  std::shared_mutex mu_;
  sockets socks_;
  waker wake_;
  bool wakeReady_ = false;
  std::mutex swapMu_;
  std::condition_variable swapCv_;
  bool swapping_ = false, closing_ = false;
};

}  // namespace

std::shared_ptr<wg::Bind> newWinsockBind(size_t batchSize) {
  return std::make_shared<winsockBind>(batchSize);
}

}  // namespace tessaline
