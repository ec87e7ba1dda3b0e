#include "testbed/leakwatch/leak_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "testbed/topology/topology.h"

namespace tessaline::testbed {
namespace {

constexpr int kLargeQueue = 8 << 20;
// Enough for every header the classification reads; lengths come from MSG_TRUNC.
constexpr size_t kHeaderBytes = 512;

std::string driverOf(int probeFd, const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(probeFd, SIOCETHTOOL, &ifr) != 0) return {};
  return info.driver;
}

// The veth links of the calling thread's namespace, by name.
base::Result<std::vector<std::string>> vethLinks() {
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return base::errorf("leak watch: probe socket: %s", std::strerror(errno));
  std::vector<std::string> out;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i)
      if (driverOf(probe, i->if_name) == "veth") out.push_back(i->if_name);
    ::if_freenameindex(list);
  }
  ::close(probe);
  if (out.empty()) return base::errorf("leak watch: the namespace has no veth link");
  return out;
}

// Only what the host sends passes the socket's filter.
base::Error keepOutgoingOnly(int fd) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, PACKET_OUTGOING},
      {BPF_RET | BPF_K, 0, 0, 0x40000},
      {BPF_RET | BPF_K, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return base::errorf("filter: %s", std::strerror(errno));
  return base::Error();
}

base::Result<int> captureSocket(const std::string& name, int queueBytes) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return base::errorf("no link %s", name);
  // Protocol 0 receives nothing until the bind names the link.
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::errorf("packet socket: %s", std::strerror(errno));
  base::Error err = keepOutgoingOnly(fd);
  if (!err && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes) != 0)
    err = base::errorf("receive queue: %s", std::strerror(errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (!err && ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    err = base::errorf("bind: %s", std::strerror(errno));
  if (err) {
    ::close(fd);
    return base::wrap(name, err);
  }
  return fd;
}

}  // namespace

LeakWatchOptions leakWatchOptionsFor(const Topology& topology,
                                     std::vector<AllowedEndpoint> allowed) {
  LeakWatchOptions o;
  o.netns = topology.clientNamespace();
  for (const auto& a : topology.adapters()) o.interfaces.push_back(a.kernelName);
  o.allowed = std::move(allowed);
  return o;
}

base::Result<std::unique_ptr<LeakWatch>> LeakWatch::start(const LeakWatchOptions& options) {
  // Only a name under /run/netns, never a path that leads elsewhere.
  if (options.netns.find('/') != std::string::npos)
    return base::errorf("leak watch: bad namespace name %q", options.netns);
  std::unique_ptr<LeakWatch> w(new LeakWatch);
  base::Error err;
  // Packet sockets belong to the namespace they are made in.
  std::thread maker([&] {
    std::unique_ptr<NamespaceScope> scope;
    if (!options.netns.empty()) {
      auto s = NamespaceScope::enter(options.netns);
      if (!s) {
        err = s.error();
        return;
      }
      scope = std::move(*s);
    }
    err = w->open(options);
  });
  maker.join();
  if (err) return base::wrap("leak watch", err);
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

base::Error LeakWatch::open(const LeakWatchOptions& options) {
  allowed_ = options.allowed;
  tallied_ = options.tallied;
  for (const auto& t : tallied_) report_.sentTo[t.unmap().String()] = 0;
  names_ = options.interfaces;
  if (names_.empty()) {
    auto found = vethLinks();
    if (!found) return found.error();
    names_ = *found;
  }
  int queue = options.receiveBufferBytes > 0 ? options.receiveBufferBytes : kLargeQueue;
  for (const auto& name : names_) {
    auto fd = captureSocket(name, queue);
    if (!fd) return fd.error();
    links_.push_back({*fd, name});
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return base::errorf("eventfd: %s", std::strerror(errno));
  return base::Error();
}

LeakWatch::~LeakWatch() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// False once the link's queue is empty.
bool LeakWatch::readLink(const Link& link) {
  std::array<uint8_t, kHeaderBytes> buf;
  for (int i = 0; i < 256; ++i) {
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(link.fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return false;
    ++read_;
    if (from.sll_pkttype != PACKET_OUTGOING) continue;
    size_t have = std::min(static_cast<size_t>(n), buf.size());
    PacketInfo p = decodePacket(ntohs(from.sll_protocol), std::span(buf.data(), have));
    p.length = static_cast<size_t>(n);
    Classification c = classifyPacket(p, allowed_);
    std::lock_guard lock(mu_);
    for (const auto& t : tallied_)
      if (p.dst.unmap() == t.unmap()) ++report_.sentTo[t.unmap().String()];
    if (c.leak) {
      ++report_.counts[static_cast<size_t>(*c.leak)];
      if (report_.offenders.size() < kQuotedOffenders)
        report_.offenders.push_back(
            base::sprintf("%s %s: %s", link.name, leakClassName(*c.leak), p.String()));
    } else {
      ++report_.passed[static_cast<size_t>(c.passed)];
    }
    cv_.notify_all();
  }
  return true;
}

void LeakWatch::run() {
  std::vector<pollfd> fds;
  for (auto& l : links_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wakeFd_, POLLIN, 0});
  for (;;) {
    {
      std::unique_lock lock(mu_);
      parked_ = held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || stopping_; });
      parked_ = false;
      if (stopping_) break;
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      report_.captureError = base::sprintf("poll: %s", std::strerror(errno));
      break;
    }
    uint64_t wake;
    (void)!::read(wakeFd_, &wake, sizeof wake);
    for (size_t i = 0; i < links_.size(); ++i)
      if (fds[i].revents) readLink(links_[i]);
  }
  // What the links sent before the stop is queued already.
  for (auto& l : links_)
    while (readLink(l)) {
    }
}

void LeakWatch::collectStatisticsLocked() {
  for (auto& l : links_) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // Reading the statistics resets them, so they add up here.
    if (::getsockopt(l.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) {
      report_.captureError = base::sprintf("%s statistics: %s", l.name, std::strerror(errno));
      continue;
    }
    report_.captured += st.tp_packets;
    report_.dropped += st.tp_drops;
  }
}

LeakReport LeakWatch::snapshot() {
  std::lock_guard lock(mu_);
  if (!stopped_) collectStatisticsLocked();
  return report_;
}

bool LeakWatch::waitUntil(const std::function<bool(const LeakReport&)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done(report_); });
}

void LeakWatch::holdReads(bool hold) {
  std::unique_lock lock(mu_);
  held_ = hold;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  cv_.notify_all();
  if (hold) cv_.wait(lock, [&] { return parked_ || stopping_; });
}

LeakReport LeakWatch::stop() {
  std::lock_guard stopLock(stopMu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return report_;
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    collectStatisticsLocked();
  }
  // Whatever the statistics counted was queued before they were read, so
  // this drain reads it; fewer reads than queued packets means a lost one.
  for (auto& l : links_)
    while (readLink(l)) {
    }
  std::lock_guard lock(mu_);
  if (report_.captureError.empty() && read_ + report_.dropped < report_.captured)
    report_.captureError =
        base::sprintf("read %d of %d captured packets", read_, report_.captured - report_.dropped);
  for (auto& l : links_) ::close(l.fd);
  links_.clear();
  stopped_ = true;
  return report_;
}

}  // namespace tessaline::testbed
