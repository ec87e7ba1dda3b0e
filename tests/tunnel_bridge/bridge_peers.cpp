/*
 * Plays the far sides of the bridge for its tests: a UDP socket in the device's place, a TCP
 * listener that speaks the bridge's frames, and a node run as a child process, with an ICMP probe
 * and an event log beside them. Timed reads wait in poll until a steady-clock deadline, so a
 * silent peer costs a test its limit and no more. The listener is open once its object exists, but
 * frames need a successful accept first. A frame is a two-byte big-endian length and then the
 * datagram.
 */
#include "tests/tunnel_bridge/bridge_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "testbed/topology/build_tree.h"

namespace bridgetest {
namespace {

using steadyClock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Clamped at zero, because poll takes a negative timeout as no timeout and a deadline already past
// would then block for good.
int msLeft(steadyClock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steadyClock::now());
  return int(std::max<int64_t>(0, left.count()));
}

// A hang-up or a socket error also counts as readable, so the read that follows can report it; a
// timeout and a failed poll are both false.
bool readable(int fd, steadyClock::time_point end) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, msLeft(end)) == 1;
}

}  // namespace

Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

udpPeer::udpPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for a whole batch that arrives before the test reads it.
  int room = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in a = loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

udpPeer::~udpPeer() {
  close(fd_);
}

uint16_t udpPeer::port() const {
  return boundPort(fd_);
}

void udpPeer::sendTo(const std::string& hostPort, const Bytes& payload) {
  sockaddr_in to = loopback(uint16_t(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void udpPeer::sendSegmented(const std::string& hostPort, const Bytes& payload, uint16_t segment) {
  sockaddr_in to = loopback(uint16_t(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  // Has the kernel cut the payload: 2500 bytes with a segment of 1000 leave as datagrams of 1000,
  // 1000 and 500.
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  sendmsg(fd_, &m, 0);
}

std::optional<Bytes> udpPeer::recv(std::chrono::milliseconds limit) {
  if (!readable(fd_, steadyClock::now() + limit)) return std::nullopt;
  // Larger than any UDP payload, so nothing is cut off. An empty datagram comes back as empty
  // bytes, not as nullopt.
  Bytes buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

bool udpPeer::pending() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

bridgeEnd::bridgeEnd() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener_, 4);
  port_ = boundPort(listener_);
}

bridgeEnd::~bridgeEnd() {
  closeConnection();
  close(listener_);
}

bool bridgeEnd::accept(std::chrono::milliseconds limit) {
  if (!readable(listener_, steadyClock::now() + limit)) return false;
  conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

// TCP may deliver the bytes in pieces, so this loops under one deadline for them all. After false
// some bytes may already be consumed, and the stream no longer stands at a frame's start.
bool bridgeEnd::readExact(uint8_t* p, size_t n, steadyClock::time_point end) {
  while (n > 0) {
    if (!readable(conn_, end)) return false;
    ssize_t got = ::recv(conn_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

std::optional<Bytes> bridgeEnd::readFrame(std::chrono::milliseconds limit) {
  auto end = steadyClock::now() + limit;
  uint8_t head[2];
  if (!readExact(head, 2, end)) return std::nullopt;
  // The bytes 0x01 0x2c give 256 + 44 = 300; a length of zero gives an empty datagram without
  // another read.
  Bytes b(size_t(head[0]) << 8 | head[1]);
  if (!readExact(b.data(), b.size(), end)) return std::nullopt;
  return b;
}

// MSG_NOSIGNAL keeps a peer that has hung up from ending the test with SIGPIPE. The result is
// dropped, so a failed write shows only in what the peer doesn't get.
void bridgeEnd::writeRaw(const Bytes& b) {
  (void)::send(conn_, b.data(), b.size(), MSG_NOSIGNAL);
}

void bridgeEnd::writeFrame(const Bytes& datagram) {
  // Sized up front: an insert after a short brace list trips GCC 12's bounds
  // warning once Qt's -fPIC joins the flags.
  Bytes f(2 + datagram.size());
  // Two bytes hold the length, so a datagram must stay within 65535 bytes, or the upper bits of
  // its size are lost.
  f[0] = uint8_t(datagram.size() >> 8);
  f[1] = uint8_t(datagram.size());
  std::copy(datagram.begin(), datagram.end(), f.begin() + 2);
  writeRaw(f);
}

void bridgeEnd::closeConnection() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

void eventLog::add(std::string e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
  cv_.notify_all();
}

bool eventLog::waitFor(const std::string& e, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Searches the whole log, so an event told before the call counts too. Nothing is consumed: a
  // second wait for the same text succeeds at once.
  return cv_.wait_for(
      lock, limit, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
}

size_t eventLog::count(const std::string& e) {
  std::lock_guard lock(mu_);
  return size_t(std::count(events_.begin(), events_.end(), e));
}

namespace {

// Ones' complement sum of big-endian words, an odd last byte taken as the high half of one.
// Carries are folded back in: 0x1fffe becomes 0xfffe + 1 = 0xffff, before the inversion.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

bool pingOnce(const std::string& ipv4, std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr);
  const uint16_t id = uint16_t(getpid());
  // The checksum's two bytes must be zero while the sum is taken; they are filled in after it.
  uint8_t req[16] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1, 't', 's', 'l'};
  uint16_t sum = checksum(req, sizeof req);
  req[2] = uint8_t(sum >> 8);
  req[3] = uint8_t(sum);
  bool answered = false;
  auto end = steadyClock::now() + limit;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      ssize_t(sizeof req)) {
    while (!answered && readable(fd, end)) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      // A raw IPv4 socket delivers the IP header too, its length in 32-bit words in the low
      // nibble: 0x45 gives 5 * 4 = 20 bytes.
      size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if (size_t(n) < ihl + 8 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      const uint8_t* icmp = buf + ihl;
      answered = icmp[0] == ICMP_ECHOREPLY && icmp[4] == uint8_t(id >> 8) && icmp[5] == uint8_t(id);
    }
  }
  close(fd);
  return answered;
}

base::Result<std::unique_ptr<bridgeNode>> bridgeNode::start(const bridgeNodeOptions& o) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::newError("pipe");
  tessaline::testbed::ChildSpec spec;
  spec.argv = {tessaline::testbed::builtFile(BRIDGE_NODE_PATH),
               "--listen",
               o.listen,
               "--uuid",
               o.uuid,
               "--bridge-port",
               std::to_string(o.bridgePort),
               "--wireguard",
               o.wireguard};
  if (o.refuseBridge) spec.argv.push_back("--refuse-bridge");
  spec.netns = o.netns;
  spec.stdoutFd = out[1];
  auto child = tessaline::testbed::ChildProcess::start(spec);
  // With this copy of the write end left open, the loop below would never see the pipe end if the
  // node died early, and would sit out its ten seconds.
  close(out[1]);
  if (!child.ok()) {
    close(out[0]);
    return child.error();
  }
  std::unique_ptr<bridgeNode> node(new bridgeNode(std::move(*child)));
  std::string seen;
  auto end = steadyClock::now() + std::chrono::seconds(10);
  // The text is gathered across reads, since "ready" and its newline may arrive in separate
  // pieces.
  while (seen.find("ready\n") == std::string::npos && readable(out[0], end)) {
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  close(out[0]);
  if (seen.find("ready\n") == std::string::npos)
    return base::errorf("bridge node did not come up: %q", seen);
  return node;
}

void bridgeNode::kill() {
  child_.signal(SIGKILL);
  child_.wait();
}

}  // namespace bridgetest
