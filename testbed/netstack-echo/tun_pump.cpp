#include "testbed/netstack-echo/tun_pump.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tessaline::testbed {

base::Result<int> openTun(const std::string& name, bool vnetHeader) {
  if (name.size() >= IFNAMSIZ) return base::errorf("TUN name %q too long", name);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::errorf("open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnetHeader ? IFF_VNET_HDR : 0));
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

TunPump::TunPump(int fd, std::shared_ptr<netstack::TunDevice> dev, PathImpairment imp, bool offload)
    : relay_(std::make_shared<FdTun>(fd, dev->MTU(), dev->BatchSize(),
                                     TunOffload{offload, imp.toStack.any()}),
             dev, imp.toStack, imp.toKernel, imp.seed) {}

TunPump::~TunPump() {
  stop();
}

void TunPump::stop() {
  relay_.stop();
}

}  // namespace tessaline::testbed
