#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "platform/wg/bind.h"

namespace wg {
namespace {

constexpr size_t kMaxBatch = 128;

base::Error sysError(const char* what) {
  return base::errorf("%s: %s", what, std::strerror(errno));
}

int openSocket(int family, uint16_t port, uint16_t& bound) {
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int one = 1, size = 7 << 20;
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int saved = errno;
    ::close(s);
    errno = saved;
    return -1;
  }
  len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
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
    std::unique_lock lock(mu_);
    if (v4_ >= 0 || v6_ >= 0) return base::newError("bind already open");
    uint64_t drain;
    (void)!::read(wake_, &drain, sizeof drain);
    for (int attempt = 0; attempt < 100; attempt++) {
      uint16_t bound = 0;
      int s4 = openSocket(AF_INET, port, bound);
      if (s4 < 0) return sysError("listen udp4");
      uint16_t bound6 = 0;
      int s6 = openSocket(AF_INET6, bound, bound6);
      if (s6 < 0 && errno == EADDRINUSE && port == 0) {
        ::close(s4);
        continue;  // the port chosen for IPv4 is taken on IPv6: choose again
      }
      v4_ = s4;
      v6_ = s6;  // without IPv6 in the namespace the bind runs on IPv4 alone
      port_ = bound;
      return bound;
    }
    return base::newError("listen udp: no port free on both families");
  }

  base::Error close() override {
    // Wake the receiver first: it holds the sockets while it waits.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
    v4_ = v6_ = -1;
    return base::Error();
  }

  base::Result<size_t> receive(Datagram* msgs, size_t count) override {
    if (count > batch_) count = batch_;
    // The sockets stay open while they are in use here; close waits for that.
    std::shared_lock lock(mu_);
    int s4 = v4_, s6 = v6_;
    if (s4 < 0 && s6 < 0) return base::newError("bind closed");
    for (;;) {
      pollfd p[3] = {{wake_, POLLIN, 0}, {s4, POLLIN, 0}, {s6, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll udp");
      }
      if (p[0].revents) return base::newError("bind closed");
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
    int s = to.family() == AF_INET ? v4_ : v6_;
    if (s < 0) return base::errorf("no socket for endpoint %s", to.String());
    mmsghdr hdr[kMaxBatch];
    iovec iov[kMaxBatch];
    size_t done = 0;
    while (done < count) {
      size_t n = std::min(count - done, kMaxBatch);
      for (size_t k = 0; k < n; k++) {
        iov[k] = {msgs[done + k].data, msgs[done + k].size};
        hdr[k] = {};
        hdr[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.addr);
        hdr[k].msg_hdr.msg_namelen = to.len;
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
        return sysError("send udp");
      }
      done += size_t(r);
    }
    return base::Error();
  }

  size_t batchSize() const override { return batch_; }
  std::string typeName() const override { return "*wg.StdNetBind"; }

 private:
  int recvBatch(int fd, Datagram* msgs, size_t count) {
    for (size_t k = 0; k < count; k++) {
      iov_[k] = {msgs[k].data, msgs[k].capacity};
      hdr_[k] = {};
      hdr_[k].msg_hdr.msg_name = &msgs[k].from.addr;
      hdr_[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdr_[k].msg_hdr.msg_iov = &iov_[k];
      hdr_[k].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(fd, hdr_, unsigned(count), MSG_DONTWAIT, nullptr);
    for (int k = 0; k < r; k++) {
      msgs[k].size = hdr_[k].msg_len;
      msgs[k].from.len = hdr_[k].msg_hdr.msg_namelen;
      if (hdr_[k].msg_hdr.msg_flags & MSG_TRUNC) msgs[k].size = 0;  // dropped as malformed
    }
    return r;
  }

  size_t batch_;
  std::shared_mutex mu_;
  int v4_ = -1, v6_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  mmsghdr hdr_[kMaxBatch];
  iovec iov_[kMaxBatch];
};

}  // namespace

std::shared_ptr<Bind> newStdNetBind(size_t batchSize) {
  return std::make_shared<StdNetBind>(batchSize);
}

}  // namespace wg
