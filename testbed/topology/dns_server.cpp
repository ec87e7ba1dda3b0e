#include "testbed/topology/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/dns_message.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "base/strings.h"

namespace tessaline::testbed {
namespace {

constexpr size_t kUdpLimit = 512;
// A client that opened a connection gets this long for each message.
constexpr int kTcpReadLimitMs = 2000;

std::string key(const std::string& name) {
  std::string k = base::toLowerASCII(name);
  if (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

std::string sourceText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

socklen_t bindAddress(const std::string& address, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

// Reads exactly n bytes, each read waiting at most the limit.
bool readFull(int fd, int stopFd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, kTcpReadLimitMs) <= 0 || fds[1].revents) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

base::Error DnsServer::open(const std::string& netns, const std::string& address, int port) {
  sockaddr_storage ss;
  socklen_t len = bindAddress(address, port, ss);
  if (len == 0) return base::errorf("DNS server: bad address %q", address);
  int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
    base::Error err = base::errorf("DNS server: enter %s: %s", netns, std::strerror(errno));
    if (nsfd >= 0) ::close(nsfd);
    return err;
  }
  ::close(nsfd);
  udp_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tcp_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (udp_ < 0 || tcp_ < 0 || ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(udp_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(tcp_, 16) != 0)
    return base::errorf("DNS server: bind %s:%d: %s", address, port, std::strerror(errno));
  return base::Error();
}

base::Result<std::unique_ptr<DnsServer>> DnsServer::start(const std::string& netns,
                                                          const std::string& address, int port,
                                                          DnsResolver resolver) {
  std::unique_ptr<DnsServer> s(new DnsServer);
  s->resolver_ = std::move(resolver);
  s->stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (s->stopFd_ < 0) return base::errorf("DNS server: eventfd: %s", std::strerror(errno));
  // The thread lives in the namespace: its sockets are made there, and a
  // resolver that asks the host runs there.
  std::promise<base::Error> opened;
  auto ready = opened.get_future();
  s->thread_ = std::thread([p = s.get(), &opened, netns, address, port] {
    base::Error err = p->open(netns, address, port);
    bool ok = !err;
    opened.set_value(std::move(err));
    if (ok) p->serve();
  });
  if (base::Error err = ready.get()) return err;
  return s;
}

DnsServer::~DnsServer() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {udp_, tcp_, stopFd_})
    if (fd >= 0) ::close(fd);
}

void DnsServer::setRecord(const std::string& name, const std::string& ipv4) {
  std::lock_guard lock(mu_);
  records_[key(name)].v4 = {ipv4};
}

bool DnsServer::addRecord(const std::string& name, const std::string& address) {
  auto a = base::ipAddress::parse(address);
  if (!a) return false;
  std::lock_guard lock(mu_);
  Records& r = records_[key(name)];
  (a->is4() ? r.v4 : r.v6).push_back(address);
  return true;
}

void DnsServer::setSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

uint64_t DnsServer::queries() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

std::vector<DnsQueryLogEntry> DnsServer::queryLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool DnsServer::waitForQueries(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return logged_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

DnsReply DnsServer::fromTable(const base::dns::question& q) {
  DnsReply reply;
  std::lock_guard lock(mu_);
  auto it = records_.find(key(q.name));
  if (it == records_.end()) {
    reply.rcode = base::dns::kRcodeNxDomain;
    return reply;
  }
  bool v6 = q.qtype == base::dns::kTypeAAAA;
  if (q.qclass != base::dns::kClassIN || (!v6 && q.qtype != base::dns::kTypeA)) return reply;
  for (const std::string& text : v6 ? it->second.v6 : it->second.v4) {
    auto a = base::ipAddress::parse(text);
    if (!a) continue;
    auto bytes = a->bytes();
    reply.answers.push_back(
        {q.qtype, 60, std::vector<uint8_t>(bytes.begin(), bytes.begin() + a->bitLen() / 8)});
  }
  return reply;
}

std::vector<uint8_t> DnsServer::answer(const std::vector<uint8_t>& query,
                                       const std::string& transport, const std::string& source,
                                       size_t limit) {
  base::dns::question q;
  if (!base::dns::readQuestion(query, q)) return {};
  {
    std::lock_guard lock(mu_);
    log_.push_back({q.name, q.qtype, transport, source});
    logged_.notify_all();
    if (silent_) return {};
  }
  DnsReply reply = resolver_ ? resolver_(q, stopFd_) : fromTable(q);
  return base::dns::buildResponse(q, reply.rcode, !resolver_, reply.answers, limit);
}

void DnsServer::serveTcp(int conn, const std::string& source) {
  for (;;) {
    uint8_t len[2];
    if (!readFull(conn, stopFd_, len, 2)) return;
    std::vector<uint8_t> query(size_t(len[0]) << 8 | len[1]);
    if (query.empty() || !readFull(conn, stopFd_, query.data(), query.size())) return;
    std::vector<uint8_t> reply = answer(query, "tcp", source, 65535);
    if (reply.empty()) continue;
    std::vector<uint8_t> out{uint8_t(reply.size() >> 8), uint8_t(reply.size())};
    out.insert(out.end(), reply.begin(), reply.end());
    if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return;
  }
}

void DnsServer::serve() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[1].revents) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      int conn = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
      if (conn >= 0) {
        serveTcp(conn, sourceText(from));
        ::close(conn);
      }
    }
    if (!fds[0].revents) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::vector<uint8_t> query(buf.begin(), buf.begin() + n);
    std::vector<uint8_t> reply = answer(query, "udp", sourceText(from), kUdpLimit);
    if (!reply.empty())
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tessaline::testbed
