#include "testbed/topology/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline::testbed {
namespace {

// The question's name and the offset just past it; false for a malformed
// query (compression is not used in questions).
bool readName(const uint8_t* p, size_t n, size_t& off, std::string& name) {
  name.clear();
  while (off < n) {
    uint8_t len = p[off++];
    if (len == 0) return true;
    if (len > 63 || off + len > n) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(p + off), len);
    off += len;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<DnsServer>> DnsServer::start(const std::string& netns,
                                                          const std::string& address, int port) {
  std::unique_ptr<DnsServer> s(new DnsServer);
  // The socket is made inside the namespace and stays bound to it.
  base::Error err;
  std::thread maker([&] {
    int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      err = base::errorf("DNS server: enter %s: %s", netns, std::strerror(errno));
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    s->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(s->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      err = base::errorf("DNS server: bind %s:%d: %s", address, port, std::strerror(errno));
  });
  maker.join();
  if (err) return err;
  s->stopFd_ = eventfd(0, EFD_CLOEXEC);
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

DnsServer::~DnsServer() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void DnsServer::setRecord(const std::string& name, const std::string& ipv4) {
  std::lock_guard lock(mu_);
  records_[base::toLowerASCII(name)] = ipv4;
}

void DnsServer::serve() {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    ++queries_;
    size_t len = static_cast<size_t>(n);
    if (buf[4] != 0 || buf[5] != 1) continue;  // exactly one question
    size_t off = 12;
    std::string name;
    if (!readName(buf.data(), len, off, name) || off + 4 > len) continue;
    uint16_t qtype = static_cast<uint16_t>(buf[off] << 8 | buf[off + 1]);
    size_t questionEnd = off + 4;
    std::string ip;
    bool known;
    {
      std::lock_guard lock(mu_);
      auto it = records_.find(base::toLowerASCII(name));
      known = it != records_.end();
      if (known) ip = it->second;
    }
    std::vector<uint8_t> out(buf.begin(), buf.begin() + static_cast<long>(questionEnd));
    out[2] = static_cast<uint8_t>(0x84 | (buf[2] & 0x01));  // response, authoritative, RD echoed
    out[3] = known ? 0x00 : 0x03;                           // NOERROR or NXDOMAIN
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    in_addr addr{};
    if (known && qtype == 1 && inet_pton(AF_INET, ip.c_str(), &addr) == 1) {
      out[7] = 1;
      const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      out.insert(out.end(), answer, answer + sizeof answer);
      auto* b = reinterpret_cast<const uint8_t*>(&addr);
      out.insert(out.end(), b, b + 4);
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tessaline::testbed
