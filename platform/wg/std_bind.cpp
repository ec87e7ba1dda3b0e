#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/wg/bind.h"
#include "platform/wg/sys_error.h"

namespace wg {
namespace {

constexpr size_t kMaxBatch = 128;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Sockets {
  Fd v4, v6;
  uint16_t port = 0;
  bool open() const { return v4.get() >= 0 || v6.get() >= 0; }
};

base::Error markSocket(int s, uint32_t mark) {
  if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
    return sysError("set SO_MARK", errno);
  return base::Error();
}

void growBuffers(int s) {
  int size = 7 << 20;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

base::Result<Fd> openSocket(int family, uint16_t port, uint32_t mark, uint16_t& bound) {
  Fd s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return sysError("socket", errno);
  int one = 1;
  if (family == AF_INET6) setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  growBuffers(s.get());
  if (mark)
    if (auto err = markSocket(s.get(), mark)) return err;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return sysError(base::sprintf("bind port %d", port), errno);
  len = sizeof ss;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

socklen_t toSockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  ss = {};
  if (ep.is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep.port);
    std::memcpy(&a->sin_addr, ep.ip.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ep.port);
  std::memcpy(&a->sin6_addr, ep.ip.data(), 16);
  return sizeof *a;
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return Endpoint::v4(reinterpret_cast<const uint8_t*>(&a->sin_addr), ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return Endpoint::v6(a->sin6_addr.s6_addr, ntohs(a->sin6_port));
  }
  return Endpoint();
}

// An IPv4 and an IPv6 socket on one port.
base::Result<Sockets> openSockets(uint16_t port, uint32_t mark) {
  for (int attempt = 0; attempt < 100; attempt++) {
    Sockets out;
    auto s4 = openSocket(AF_INET, port, mark, out.port);
    if (!s4.ok()) return base::wrap("listen udp4", s4.error());
    uint16_t bound6 = 0;
    auto s6 = openSocket(AF_INET6, out.port, mark, bound6);
    if (!s6.ok()) {
      int code = sysErrorCode(s6.error()).value_or(0);
      if (code == EADDRINUSE && port == 0) continue;  // taken on IPv6: choose again
      // Without IPv6 in the namespace the bind runs on IPv4 alone.
      if (code != EAFNOSUPPORT && code != EADDRNOTAVAIL)
        return base::wrap("listen udp6", s6.error());
    } else {
      out.v6 = std::move(*s6);
    }
    out.v4 = std::move(*s4);
    return out;
  }
  return base::newError("listen udp: no port free on both families");
}

class StdNetBind : public Bind {
 public:
  explicit StdNetBind(size_t batch)
      : batch_(batch < 1           ? 1
               : batch > kMaxBatch ? kMaxBatch
                                   : batch) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~StdNetBind() override {
    close();
    ::close(wake_);
  }

  base::Result<uint16_t> open(uint16_t port) override {
    std::lock_guard op(opMu_);
    {
      std::shared_lock lock(mu_);
      if (socks_.open()) return base::newError("bind already open");
    }
    auto s = openSockets(port, mark_);
    if (!s.ok()) return s.error();
    std::unique_lock lock(mu_);
    drainWake();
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
    auto s = openSockets(port, mark_);
    if (!s.ok()) return s.error();
    Sockets old = swapIn(std::move(*s));
    std::shared_lock lock(mu_);
    return socks_.port;
  }

  base::Error setMark(uint32_t mark) override {
    std::lock_guard op(opMu_);
    std::shared_lock lock(mu_);
    if (auto err = markSocket(socks_.v4.get(), mark)) return err;
    if (auto err = markSocket(socks_.v6.get(), mark)) {
      (void)markSocket(socks_.v4.get(), mark_);
      return err;
    }
    mark_ = mark;
    return base::Error();
  }

  base::Error close() override {
    std::lock_guard op(opMu_);
    {
      std::lock_guard g(swapMu_);
      closing_ = true;
    }
    // Wake the receiver first: it holds the sockets while it waits.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    socks_ = Sockets();
    return base::Error();
  }

  base::Result<size_t> receive(Datagram* msgs, size_t count) override {
    if (count > batch_) count = batch_;
    for (;;) {
      // The sockets stay open while they are in use here; close and reopen wait for that.
      std::shared_lock lock(mu_);
      int s4 = socks_.v4.get(), s6 = socks_.v6.get();
      if (s4 < 0 && s6 < 0) return base::newError("bind closed");
      pollfd p[3] = {{wake_, POLLIN, 0}, {s4, POLLIN, 0}, {s6, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll udp", errno);
      }
      if (p[0].revents) {
        lock.unlock();
        if (!waitSwap()) return base::newError("bind closed");
        continue;
      }
      size_t n = 0;
      for (int k = 1; k < 3 && n < count; k++) {
        if (!(p[k].revents & POLLIN)) continue;
        int r = recvBatch(p[k].fd, msgs + n, count - n);
        if (r > 0) n += size_t(r);
      }
      if (n) return n;
    }
  }

  base::Error send(const Datagram* msgs, size_t count, const Endpoint& to) override {
    std::shared_lock lock(mu_);
    int s = to.is4() ? socks_.v4.get() : to.is6() ? socks_.v6.get() : -1;
    if (s < 0) return base::errorf("no socket for endpoint %s", to.String());
    sockaddr_storage dest;
    socklen_t destLen = toSockaddr(to, dest);
    mmsghdr hdr[kMaxBatch];
    iovec iov[kMaxBatch];
    size_t done = 0;
    while (done < count) {
      size_t n = std::min(count - done, kMaxBatch);
      for (size_t k = 0; k < n; k++) {
        iov[k] = {msgs[done + k].data, msgs[done + k].size};
        hdr[k] = {};
        hdr[k].msg_hdr.msg_name = &dest;
        hdr[k].msg_hdr.msg_namelen = destLen;
        hdr[k].msg_hdr.msg_iov = &iov[k];
        hdr[k].msg_hdr.msg_iovlen = 1;
      }
      int r = sendmmsg(s, hdr, unsigned(n), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
          pollfd p{s, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        return sysError("send udp", errno);
      }
      done += size_t(r);
    }
    return base::Error();
  }

  size_t batchSize() const override { return batch_; }
  std::string typeName() const override { return "*wg.StdNetBind"; }

 private:
  // Puts the new sockets in place once the receiver has let go of the old ones; returns those.
  Sockets swapIn(Sockets next) {
    {
      std::lock_guard g(swapMu_);
      swapping_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
      std::unique_lock lock(mu_);
      std::swap(socks_, next);
      drainWake();
    }
    {
      std::lock_guard g(swapMu_);
      swapping_ = false;
    }
    swapCv_.notify_all();
    return next;
  }

  // After a wake: true when it was a swap, which is then over; false when the bind closed.
  bool waitSwap() {
    std::unique_lock g(swapMu_);
    swapCv_.wait(g, [&] { return !swapping_; });
    return !closing_;
  }

  void drainWake() {
    uint64_t drain;
    (void)!::read(wake_, &drain, sizeof drain);
  }

  int recvBatch(int fd, Datagram* msgs, size_t count) {
    for (size_t k = 0; k < count; k++) {
      iov_[k] = {msgs[k].data, msgs[k].capacity};
      hdr_[k] = {};
      hdr_[k].msg_hdr.msg_name = &from_[k];
      hdr_[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdr_[k].msg_hdr.msg_iov = &iov_[k];
      hdr_[k].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(fd, hdr_, unsigned(count), MSG_DONTWAIT, nullptr);
    for (int k = 0; k < r; k++) {
      msgs[k].size = hdr_[k].msg_len;
      msgs[k].from = fromSockaddr(from_[k]);
      if (hdr_[k].msg_hdr.msg_flags & MSG_TRUNC) msgs[k].size = 0;  // dropped as malformed
    }
    return r;
  }

  size_t batch_;
  std::mutex opMu_;  // serialises open, reopen, setMark and close
  std::shared_mutex mu_;
  Sockets socks_;
  uint32_t mark_ = 0;
  int wake_ = -1;
  std::mutex swapMu_;
  std::condition_variable swapCv_;
  bool swapping_ = false, closing_ = false;
  mmsghdr hdr_[kMaxBatch];
  iovec iov_[kMaxBatch];
  sockaddr_storage from_[kMaxBatch];
};

}  // namespace

std::shared_ptr<Bind> newStdNetBind(size_t batchSize) {
  return std::make_shared<StdNetBind>(batchSize);
}

}  // namespace wg
