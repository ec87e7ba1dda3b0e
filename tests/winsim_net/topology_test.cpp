// The testbed's topologies come up as described and go away completely.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/utf16.h"
#include "net_fixture.h"
#include "platform/winsim/net_safety.h"

namespace {

using tessaline::testbed::Topology;
using tessaline::testbed::Variant;

// A port of the internet host that the topology's own services leave free
// (its external-IP service holds 8080).
constexpr uint16_t kProbePort = 8181;

// Listens on the internet host and accepts one connection.
class InternetListener {
 public:
  explicit InternetListener(const Topology& t) {
    base::Error err = t.runOnThreadIn(t.internetNamespace(), [&]() -> base::Error {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kProbePort);
      inet_pton(AF_INET, Topology::internetHostAddress().c_str(), &sa.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
        return base::newError("listen failed");
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
  }
  ~InternetListener() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

bool connectsToInternet() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kProbePort);
  inet_pton(AF_INET, Topology::internetHostAddress().c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

uint64_t bestLuidTo(const std::string& dst) {
  win::SOCKADDR_INET d = nettest::addr(dst), src{};
  win::MIB_IPFORWARD_ROW2 best{};
  EXPECT_EQ(win::GetBestRoute2(nullptr, 0, nullptr, &d, 0, &best, &src), win::ERROR_SUCCESS);
  return best.InterfaceLuid.Value;
}

TEST(Topology, VariantsComeUpAndTearDownCompletely) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  struct Case {
    Variant variant;
    std::vector<std::pair<std::string, bool>> adapters;  // alias, hardware
    size_t bestAdapter;                                  // the one that wins the default route
  };
  for (const Case& c :
       {Case{Variant::ethernet, {{"Ethernet", true}}, 0},
        Case{Variant::wifiPlusEthernet, {{"Ethernet", true}, {"Wi-Fi", true}}, 0},
        Case{Variant::untrustedVirtualWins, {{"Ethernet", true}, {"Other VPN", false}}, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    tessaline::testbed::TopologyOptions options;
    options.variant = c.variant;
    auto built = Topology::build(options);
    ASSERT_TRUE(built) << built.error().message();
    auto& t = **built;
    std::vector<std::string> names{t.clientNamespace(), t.ispNamespace(), t.internetNamespace()};
    std::string hostDir = t.hostDir();
    {
      auto scope = tessaline::testbed::NamespaceScope::enter(t.clientNamespace());
      ASSERT_TRUE(scope);
      ASSERT_EQ(t.adapters().size(), c.adapters.size());
      for (size_t i = 0; i < c.adapters.size(); ++i) {
        win::MIB_IF_ROW2 row{};
        row.InterfaceLuid.Value = t.adapters()[i].luid;
        ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
        EXPECT_EQ(base::fromUtf16(row.Alias), c.adapters[i].first);
        EXPECT_EQ(row.InterfaceAndOperStatusFlags.HardwareInterface, c.adapters[i].second);
        EXPECT_EQ(row.OperStatus, win::IfOperStatusUp);
      }
      EXPECT_EQ(bestLuidTo(Topology::internetHostAddress()), t.adapters()[c.bestAdapter].luid);
      InternetListener listener(t);
      EXPECT_TRUE(connectsToInternet());
    }
    ASSERT_FALSE(t.teardown());
    auto list = tessaline::testbed::runCommand({"ip", "netns", "list"});
    ASSERT_TRUE(list);
    for (auto& n : names) EXPECT_EQ(list->find(n), std::string::npos) << n;
    EXPECT_FALSE(std::filesystem::exists(hostDir));
  }
}

TEST(Topology, PhysicalNetworkChangesWhileRunning) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  auto built = Topology::build({});
  ASSERT_TRUE(built) << built.error().message();
  auto& t = **built;
  std::string oldNetwork = t.adapters()[0].networkGuid, oldGateway = t.adapters()[0].gateway4;
  ASSERT_FALSE(t.changePhysicalNetwork(0));
  auto& a = t.adapters()[0];
  EXPECT_NE(a.networkGuid, oldNetwork);
  EXPECT_NE(a.gateway4, oldGateway);
  auto scope = tessaline::testbed::NamespaceScope::enter(t.clientNamespace());
  ASSERT_TRUE(scope);
  win::MIB_IPFORWARD_ROW2 def;
  win::InitializeIpForwardEntry(&def);
  def.InterfaceLuid.Value = a.luid;
  def.DestinationPrefix.Prefix = nettest::addr("0.0.0.0");
  def.NextHop = nettest::addr(a.gateway4);
  EXPECT_EQ(win::GetIpForwardEntry2(&def), win::ERROR_SUCCESS);
  def.NextHop = nettest::addr(oldGateway);
  EXPECT_EQ(win::GetIpForwardEntry2(&def), win::ERROR_NOT_FOUND);
  InternetListener listener(t);
  EXPECT_TRUE(connectsToInternet());
}

TEST(Topology, ChildProcessRunsInTheClientNamespace) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  auto built = Topology::build({});
  ASSERT_TRUE(built) << built.error().message();
  auto& t = **built;
  uint64_t luid = t.adapters()[0].luid;
  auto code = t.runInClient([luid] {
    if (winsim::checkNetworkNamespace()) return 3;
    win::MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    return win::GetIfEntry2(&row) == win::ERROR_SUCCESS ? 0 : 4;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
}

// Two suites side by side build and tear down topologies in a loop; the
// namespaces they free come back at once under the other one's names, and
// neither's teardown may take the other's marks.
TEST(Topology, ConcurrentBuildsKeepTheirMarks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked suite starts threads, which ThreadSanitizer does not support";
#endif
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  auto cycles = [] {
    for (int i = 0; i < 8; ++i) {
      auto built = Topology::build({});
      if (!built) return 10;
      auto& t = **built;
      for (const auto* ns : {&t.clientNamespace(), &t.ispNamespace(), &t.internetNamespace()})
        if (t.runOnThreadIn(*ns, [] { return winsim::checkNetworkNamespace(); })) return 20 + i;
      if (t.teardown()) return 11;
    }
    return 0;
  };
  std::vector<tessaline::testbed::ChildProcess> suites;
  for (int k = 0; k < 2; ++k) {
    auto c = tessaline::testbed::ChildProcess::run(cycles);
    ASSERT_TRUE(c) << c.error().message();
    suites.push_back(std::move(*c));
  }
  for (auto& c : suites) EXPECT_EQ(c.wait(), 0) << "20+n: a host call was refused in cycle n";
}

}  // namespace

namespace {

// One A query for name to the topology's DNS server; the answer's address
// or the response code as "rcode=N".
std::string resolve(const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, Topology::dnsServerAddress().c_str(), &sa.sin_addr);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint8_t buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 12) return "no answer";
  if ((buf[3] & 0x0F) != 0) return "rcode=" + std::to_string(buf[3] & 0x0F);
  if (buf[7] == 0 || n < 4) return "empty";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, buf + n - 4, text, sizeof text);
  return text;
}

TEST(Topology, DnsServerAnswersThroughTheClientsUplink) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  auto built = Topology::build({});
  ASSERT_TRUE(built) << built.error().message();
  auto& t = **built;
  t.dns().setRecord("node1.vpn.test", Topology::vpnNodeAddresses()[1]);
  auto scope = tessaline::testbed::NamespaceScope::enter(t.clientNamespace());
  ASSERT_TRUE(scope);
  EXPECT_EQ(resolve("internet.test"), Topology::internetHostAddress());
  EXPECT_EQ(resolve("NODE1.vpn.test"), Topology::vpnNodeAddresses()[1]);
  EXPECT_EQ(resolve("unknown.test"), "rcode=3");
}

}  // namespace
