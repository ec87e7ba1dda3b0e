#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/wg/tun.h"

namespace wg {
namespace {

base::Error sysError(const char* what) {
  return base::errorf("%s: %s", what, std::strerror(errno));
}

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, int wake, int mtu) : fd_(fd), wake_(wake), mtu_(mtu) {}
  ~LinuxTun() override {
    close();
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<size_t> read(PacketBuf* bufs, size_t count, size_t offset) override {
    size_t n = 0;
    while (n == 0) {
      if (closed_) return base::newError("tun closed");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll tun");
      }
      if (closed_) return base::newError("tun closed");
      // Drain what is queued, up to the batch, without blocking.
      while (n < count) {
        ssize_t r = ::read(fd_, bufs[n].data + offset, bufs[n].capacity - offset);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return sysError("read tun");
        }
        bufs[n].size = size_t(r);
        n++;
      }
    }
    return n;
  }

  base::Error write(const PacketBuf* bufs, size_t count, size_t offset) override {
    for (size_t k = 0; k < count; k++) {
      ssize_t r = ::write(fd_, bufs[k].data + offset, bufs[k].size);
      if (r < 0 && errno != EAGAIN && errno != EINVAL) return sysError("write tun");
    }
    return base::Error();
  }

  int mtu() const override { return mtu_; }
  size_t batchSize() const override { return 32; }

  base::Error close() override {
    if (!closed_.exchange(true)) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    return base::Error();
  }

 private:
  int fd_, wake_, mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::shared_ptr<Tun>> createLinuxTun(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::errorf("tun name %q is too long", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = sysError("TUNSETIFF");
    ::close(fd);
    return err;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq m{};
    std::memcpy(m.ifr_name, ifr.ifr_name, IFNAMSIZ);
    m.ifr_mtu = mtu;
    int rc = ioctl(s, SIOCSIFMTU, &m);
    int saved = errno;
    ::close(s);
    if (rc < 0) {
      ::close(fd);
      errno = saved;
      return sysError("set tun mtu");
    }
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return sysError("eventfd");
  }
  return std::shared_ptr<Tun>(std::make_shared<LinuxTun>(fd, wake, mtu));
}

}  // namespace wg
