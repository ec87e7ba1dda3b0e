#include "testbed/netstack-echo/tun_pump.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tessaline::testbed {

base::Result<int> openTun(const std::string& name, bool vnetHeader, bool multiQueue) {
  if (name.size() >= IFNAMSIZ) return base::errorf("TUN name %q too long", name);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::errorf("open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnetHeader ? IFF_VNET_HDR : 0) |
                        (multiQueue ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    close(fd);
    return base::errorf("TUNSETIFF %s: %s", name, std::strerror(e));
  }
  if (vnetHeader && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
    int e = errno;
    close(fd);
    return base::errorf("TUNSETOFFLOAD %s: %s", name, std::strerror(e));
  }
  return fd;
}

base::Result<std::vector<int>> openTunQueues(const std::string& name, bool vnetHeader,
                                             size_t queues) {
  std::vector<int> fds;
  for (size_t i = 0; i < std::max<size_t>(queues, 1); ++i) {
    auto fd = openTun(name, vnetHeader, queues > 1);
    if (!fd.ok()) {
      for (int f : fds) close(f);
      return fd.error();
    }
    fds.push_back(*fd);
  }
  return fds;
}

TunPump::TunPump(int fd, std::shared_ptr<netstack::TunDevice> dev, PathImpairment imp, bool offload)
    : TunPump(std::vector<int>{fd}, std::move(dev), imp, offload) {}

TunPump::TunPump(const std::vector<int>& fds, std::shared_ptr<netstack::TunDevice> dev,
                 PathImpairment imp, bool offload) {
  for (size_t i = 0; i < fds.size(); ++i) {
    relays_.push_back(
        std::make_unique<Relay>(std::make_shared<FdTun>(fds[i], dev->MTU(), dev->BatchSize(),
                                                        TunOffload{offload, imp.toStack.any()}),
                                dev, imp.toStack, imp.toKernel, imp.seed + uint32_t(i),
                                // The stack's packets leave through the first queue alone: readers
                                // taking turns would reorder a flow's packets on their way out.
                                i == 0));
  }
}

TunPump::~TunPump() {
  stop();
}

void TunPump::stop() {
  for (auto& r : relays_) r->stop();
}

}  // namespace tessaline::testbed
