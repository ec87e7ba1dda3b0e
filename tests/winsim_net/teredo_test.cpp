// The Teredo interface on a real datapath: with its gate open, IPv6 to an
// address only the relay carries leaves the physical link as UDP to port
// 3544; with the gate closed (DisableDefaultRoutes set, or the interface
// disconnected) the kernel has no Teredo default route and nothing leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "net_fixture.h"
#include "platform/win/exec.h"
#include "platform/winsim/net_admin.h"
#include "testbed/topology/teredo_relay.h"

namespace {

using namespace std::chrono_literals;
using tessaline::testbed::Topology;

constexpr uint16_t kEchoPort = 7;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in6 v6(const std::string& text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &sa.sin6_addr), 1) << text;
  return sa;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// TCP and UDP echo on an address of the internet host; remembers who spoke.
class EchoPeer {
 public:
  EchoPeer(const Topology& topo, const std::string& address) {
    base::Error err = topo.runOnThreadIn(topo.internetNamespace(), [&]() -> base::Error {
      sockaddr_in6 sa = v6(address, kEchoPort);
      tcp_.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      for (int fd : {tcp_.fd, udp_.fd})
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
          return base::errorf("echo bind: %s", std::strerror(errno));
      if (::listen(tcp_.fd, 4) != 0) return base::errorf("listen: %s", std::strerror(errno));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    stop_.fd = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoPeer() {
    uint64_t one = 1;
    (void)!::write(stop_.fd, &one, sizeof one);
    thread_.join();
  }
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void remember(const sockaddr_in6& from) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &from.sin6_addr, buf, sizeof buf);
    std::lock_guard lock(mu_);
    peers_.insert(buf);
  }
  void serve() {
    pollfd fds[3] = {{tcp_.fd, POLLIN, 0}, {udp_.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
    char buf[2048];
    while (::poll(fds, 3, -1) > 0 && !fds[2].revents) {
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      if (fds[1].revents & POLLIN) {
        ssize_t n =
            ::recvfrom(udp_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          remember(from);
          ::sendto(udp_.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
        }
      }
      if (fds[0].revents & POLLIN) {
        Fd c(::accept4(tcp_.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
        if (c.fd < 0) continue;
        remember(from);
        if (!readable(c.fd, 10s)) continue;
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) (void)!::send(c.fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  Fd tcp_, udp_, stop_;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> peers_;
};

// IPv4 packets on a link of the calling thread's namespace, both ways. What
// was sent before a marker datagram is seen by the time the marker is.
class LinkWatch {
 public:
  explicit LinkWatch(const std::string& link) {
    // Sent frames reach only taps of every protocol.
    sock_.fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    EXPECT_GE(sock_.fd, 0) << std::strerror(errno);
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
    EXPECT_NE(sa.sll_ifindex, 0) << link;
    EXPECT_EQ(::bind(sock_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << std::strerror(errno);
  }

  // Sends a marker to the gateway's discard port and counts the UDP
  // datagrams to relay:3544 seen before it; -1 when the marker never shows.
  int relayDatagramsBeforeMarker(const std::string& gateway, const std::string& relay) {
    std::string marker = "link-watch-marker-" + std::to_string(++markers_);
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, gateway.c_str(), &to.sin_addr);
    EXPECT_EQ(::sendto(s.fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(marker.size()));
    in_addr relayAddr{};
    ::inet_pton(AF_INET, relay.c_str(), &relayAddr);
    int count = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readable(sock_.fd, 100ms)) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (from.sll_protocol != htons(ETH_P_IP)) continue;
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
      auto* ip = reinterpret_cast<const iphdr*>(buf);
      if (ip->protocol != IPPROTO_UDP) continue;
      size_t hl = ip->ihl * 4u;
      if (static_cast<size_t>(n) < hl + sizeof(udphdr)) continue;
      auto* udp = reinterpret_cast<const udphdr*>(buf + hl);
      std::string payload(reinterpret_cast<const char*>(buf + hl + sizeof(udphdr)),
                          static_cast<size_t>(n) - hl - sizeof(udphdr));
      if (ntohs(udp->dest) == 9 && payload == marker) return count;
      if (ntohs(udp->dest) == 3544 && ip->daddr == relayAddr.s_addr) ++count;
    }
    return -1;
  }

 private:
  Fd sock_;
  int markers_ = 0;
};

// A UDP and (unless udpOnly) a TCP round trip to address:7.
struct Exchange {
  bool udp = false, tcp = false;
  int udpError = 0, tcpError = 0;
};

Exchange exchange(const std::string& address, bool udpOnly = false) {
  Exchange ex;
  sockaddr_in6 to = v6(address, kEchoPort);
  const char msg[] = "over the Teredo path";
  // Connected, so that an unreachable report ends the wait at once.
  Fd u(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::connect(u.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(u.fd, msg, sizeof msg, 0) < 0) {
    ex.udpError = errno;
  } else if (readable(u.fd, 10s)) {
    char buf[64];
    ex.udp = ::recv(u.fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof msg);
  }
  if (udpOnly) return ex;
  Fd t(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::connect(t.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ex.tcpError = errno;
    return ex;
  }
  pollfd p{t.fd, POLLOUT, 0};
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::poll(&p, 1, 10000) != 1 || ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
      soErr != 0) {
    ex.tcpError = soErr ? soErr : ETIMEDOUT;
    return ex;
  }
  if (::send(t.fd, msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) return ex;
  size_t got = 0;
  char buf[64];
  while (got < sizeof msg && readable(t.fd, 10s)) {
    ssize_t n = ::recv(t.fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ex.tcp = got == sizeof msg;
  return ex;
}

class Teredo : public nettest::ClientNamespaceTest {
 protected:
  win::MIB_IPINTERFACE_ROW teredoRow() {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = win::AF_INET6_WINDOWS;
    row.InterfaceLuid.Value = topo->teredoLuid();
    EXPECT_EQ(win::GetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
    return row;
  }
  void setGate(bool closed) {
    auto row = teredoRow();
    row.DisableDefaultRoutes = closed;
    ASSERT_EQ(win::SetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
  }
  void netsh(bool enable) {
    win::exec::Command cmd;
    cmd.program = "C:\\Windows\\System32\\netsh.exe";
    cmd.args = {"interface", "set", "interface", "name=Teredo Tunneling Pseudo-Interface",
                enable ? "admin=enabled" : "admin=disabled"};
    auto [out, err] = win::exec::combinedOutput(cmd);
    ASSERT_EQ(out.exitCode, 0) << out.combined;
  }
  // The ::/0 of the Teredo interface as the host's table shows it, and as
  // the kernel has it.
  bool tableHasDefault() {
    win::PMIB_IPFORWARD_TABLE2 t = nullptr;
    EXPECT_EQ(win::GetIpForwardTable2(win::AF_INET6_WINDOWS, &t), win::ERROR_SUCCESS);
    bool found = false;
    for (win::ULONG i = 0; t && i < t->NumEntries; ++i)
      found |= t->Table[i].InterfaceLuid.Value == topo->teredoLuid() &&
               t->Table[i].DestinationPrefix.PrefixLength == 0;
    win::FreeMibTable(t);
    return found;
  }
  bool kernelHasDefault() {
    return !ipOutput({"-6", "route", "show", "default", "dev", Topology::teredoKernelName()})
                .empty();
  }
  // As the IPv6 barrier leaves it: no physical IPv6 default, so only an
  // open Teredo gate could carry IPv6 off the machine.
  void dropPhysicalIPv6Default() {
    auto row = nettest::routeRow(eth().luid, "::", 0, eth().gateway6, 0);
    ASSERT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  }
  int leaked(LinkWatch& watch) {
    return watch.relayDatagramsBeforeMarker(eth().gateway4, Topology::teredoRelayAddress());
  }
};

TEST_F(Teredo, OpenGateCarriesIPv6AsUdpToTheRelay) {
  dropPhysicalIPv6Default();
  EchoPeer peer(*topo, Topology::internetHostTeredoAddress6());
  EchoPeer ordinary(*topo, Topology::internetHostAddress6());
  LinkWatch watch(eth().kernelName);
  ASSERT_TRUE(tableHasDefault());
  ASSERT_TRUE(kernelHasDefault());

  for (auto* address : {&Topology::internetHostTeredoAddress6, &Topology::internetHostAddress6}) {
    Exchange ex = exchange(address());
    EXPECT_TRUE(ex.udp) << address() << ": " << std::strerror(ex.udpError);
    EXPECT_TRUE(ex.tcp) << address() << ": " << std::strerror(ex.tcpError);
  }
  // Each round trip took several packets each way, all wrapped on eth0.
  EXPECT_GE(leaked(watch), 8);
  EXPECT_GE(topo->teredoPump()->wrapped(), 8u);
  EXPECT_GE(topo->teredoPump()->unwrapped(), 8u);
  EXPECT_EQ(peer.peers(), std::set<std::string>{topo->teredoAddress()});
  EXPECT_EQ(ordinary.peers(), std::set<std::string>{topo->teredoAddress()});
}

TEST_F(Teredo, TeredoOnlyAddressIsNotReachedNatively) {
  // With the physical IPv6 default in place it wins over Teredo's, and the
  // ISP carries only the ordinary address.
  EchoPeer peer(*topo, Topology::internetHostTeredoAddress6());
  EchoPeer ordinary(*topo, Topology::internetHostAddress6());
  LinkWatch watch(eth().kernelName);
  Exchange native = exchange(Topology::internetHostAddress6());
  EXPECT_TRUE(native.udp && native.tcp);
  EXPECT_EQ(ordinary.peers(), std::set<std::string>{eth().address6});
  Exchange teredoOnly = exchange(Topology::internetHostTeredoAddress6());
  EXPECT_FALSE(teredoOnly.udp);
  EXPECT_FALSE(teredoOnly.tcp);
  EXPECT_TRUE(peer.peers().empty());
  EXPECT_EQ(leaked(watch), 0);
}

TEST_F(Teredo, ClosedGateLeavesNoRouteAndNothingLeaves) {
  struct Case {
    const char* name;
    std::function<void()> close, open;
  };
  const Case cases[] = {
      {"DisableDefaultRoutes", [&] { setGate(true); }, [&] { setGate(false); }},
      {"netsh disconnect", [&] { netsh(false); }, [&] { netsh(true); }},
      {"Teredo client disconnect",
       [&] { EXPECT_FALSE(winsim::netadmin::setTeredoConnected(topo->teredoLuid(), false)); },
       [&] { EXPECT_FALSE(winsim::netadmin::setTeredoConnected(topo->teredoLuid(), true)); }},
  };
  dropPhysicalIPv6Default();
  EchoPeer peer(*topo, Topology::internetHostTeredoAddress6());
  LinkWatch watch(eth().kernelName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    EXPECT_FALSE(tableHasDefault());
    EXPECT_FALSE(kernelHasDefault());
    Exchange ex = exchange(Topology::internetHostTeredoAddress6());
    EXPECT_FALSE(ex.udp);
    EXPECT_FALSE(ex.tcp);
    EXPECT_EQ(ex.udpError, ENETUNREACH);
    EXPECT_EQ(ex.tcpError, ENETUNREACH);
    EXPECT_EQ(leaked(watch), 0);
    // Reopened, the same path carries again: the watch would have seen it.
    // (UDP only: a closing TCP connection still sends after its last marker.)
    c.open();
    EXPECT_TRUE(tableHasDefault());
    EXPECT_TRUE(kernelHasDefault());
    EXPECT_TRUE(exchange(Topology::internetHostTeredoAddress6(), true).udp);
    EXPECT_GT(leaked(watch), 0);
  }
}

TEST_F(Teredo, FlagConnectionAndRouteReadBackTogether) {
  struct Step {
    const char* name;
    std::function<void()> call;
    bool flag, connected;
  };
  const Step steps[] = {
      {"gate closed", [&] { setGate(true); }, true, true},
      {"closed again", [&] { setGate(true); }, true, true},
      {"gate opened", [&] { setGate(false); }, false, true},
      {"disconnected", [&] { netsh(false); }, false, false},
      {"closed while disconnected", [&] { setGate(true); }, true, false},
      {"connected, still closed", [&] { netsh(true); }, true, true},
      {"opened", [&] { setGate(false); }, false, true},
  };
  ASSERT_TRUE(tableHasDefault());
  ASSERT_TRUE(kernelHasDefault());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.call();
    auto row = teredoRow();
    EXPECT_EQ(row.DisableDefaultRoutes != 0, s.flag);
    EXPECT_EQ(row.Connected != 0, s.connected);
    bool route = s.connected && !s.flag;
    EXPECT_EQ(tableHasDefault(), route);
    EXPECT_EQ(kernelHasDefault(), route);
  }
  // A default deleted through the table stays gone when the gate moves.
  auto row = nettest::routeRow(topo->teredoLuid(), "::", 0, "fe80::8000:f227:bec9:1c2a", 0);
  ASSERT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  setGate(true);
  setGate(false);
  EXPECT_FALSE(tableHasDefault());
  EXPECT_FALSE(kernelHasDefault());
}

class TeredoIdentity : public nettest::ClientNamespaceTest,
                       public ::testing::WithParamInterface<bool> {
 protected:
  tessaline::testbed::TopologyOptions options() override {
    tessaline::testbed::TopologyOptions o;
    o.teredoBlankIdentity = GetParam();
    return o;
  }
};

TEST_P(TeredoIdentity, ReadsBackAsQualifiedOrBlank) {
  bool blank = GetParam();
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = topo->teredoLuid();
  ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_EQ(row.Type, win::IF_TYPE_TUNNEL);
  EXPECT_EQ(row.TunnelType, win::TUNNEL_TYPE_TEREDO);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.HardwareInterface);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.FilterInterface);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.EndPointInterface);
  EXPECT_EQ(winsim::net::guidZero(row.InterfaceGuid), blank);
  EXPECT_EQ(winsim::net::guidZero(row.NetworkGuid), blank);
  if (!blank) {
    EXPECT_EQ(winsim::net::guidString(row.NetworkGuid), winsim::netadmin::kTeredoNetworkGuid);
  }
  // Only a real identity leads back to the interface.
  win::NET_LUID luid{};
  bool found = win::ConvertInterfaceGuidToLuid(&row.InterfaceGuid, &luid) == win::ERROR_SUCCESS;
  EXPECT_EQ(found && luid.Value == topo->teredoLuid(), !blank);
  // Either way it is the kernel link that carries the Teredo address.
  EXPECT_NE(ipOutput({"-6", "addr", "show", "dev", Topology::teredoKernelName()})
                .find(topo->teredoAddress()),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, TeredoIdentity, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blank" : "Qualified"; });

}  // namespace
