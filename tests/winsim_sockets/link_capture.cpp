#include "tests/winsim_sockets/link_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace socktest {

base::Result<std::unique_ptr<LinkCapture>> LinkCapture::open(const std::string& linkName) {
  unsigned index = ::if_nametoindex(linkName.c_str());
  if (index == 0) return base::errorf("capture: no link %q", linkName);
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return base::errorf("capture: packet socket: %s", std::strerror(errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    int e = errno;
    ::close(fd);
    return base::errorf("capture: bind to %s: %s", linkName, std::strerror(e));
  }
  return std::unique_ptr<LinkCapture>(new LinkCapture(fd));
}

LinkCapture::~LinkCapture() {
  ::close(fd_);
}

base::Result<std::vector<std::string>> LinkCapture::destinationsUntil(
    const std::string& marker, std::chrono::milliseconds limit) {
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::errorf("capture: no packet to %s", marker);
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return base::errorf("capture: poll: %s", std::strerror(errno));
    if (n <= 0) continue;
    unsigned char buf[2048];
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t len = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (len < 0) return base::errorf("capture: read: %s", std::strerror(errno));
    char text[INET6_ADDRSTRLEN] = {};
    if (from.sll_protocol == htons(ETH_P_IP) && len >= 20) {
      ::inet_ntop(AF_INET, buf + 16, text, sizeof text);
    } else if (from.sll_protocol == htons(ETH_P_IPV6) && len >= 40) {
      ::inet_ntop(AF_INET6, buf + 24, text, sizeof text);
    } else {
      continue;
    }
    seen.emplace_back(text);
    if (seen.back() == marker) return seen;
  }
}

}  // namespace socktest
