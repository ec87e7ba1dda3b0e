// The Wintun binding over the library image the build embeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "client/wintun/embedded_image.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/topology.h"

namespace {

namespace wt = tessaline::wintun;

std::vector<uint8_t> image() {
  auto s = wt::embeddedImage();
  return {s.begin(), s.end()};
}

// Distinct memory files of the library mapped into this process.
size_t mappedImages() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> inodes;
  std::string line;
  while (std::getline(maps, line))
    if (line.find("memfd:memory-module") != std::string::npos) {
      std::istringstream in(line);
      std::string range, perms, off, dev, inode;
      in >> range >> perms >> off >> dev >> inode;
      inodes.insert(inode);
    }
  return inodes.size();
}

// Runs fn in a child process, as the binding's state is the process's.
int inChild(const std::function<int()>& fn) {
  auto child = tessaline::testbed::ChildProcess::run(fn);
  if (!child) return 100;
  int code = child->wait();
  return code > 128 ? 100 : code;
}

TEST(WintunImage, DigestIsFixedAtBuildTime) {
  auto bytes = image();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(wt::embeddedImageSHA256().size(), 64u);
  EXPECT_FALSE(wt::validateEmbeddedWintun(bytes));
  bytes[bytes.size() / 2] ^= 0x01;
  EXPECT_TRUE(wt::validateEmbeddedWintun(bytes));
}

TEST(WintunImage, UnconfiguredBindingRefusesEverything) {
  EXPECT_EQ(inChild([] {
              auto a = wt::CreateAdapter("TessalineTunnel", "WireGuard", std::nullopt);
              if (a || a.error().message() !=
                           "error loading embedded wintun DLL: wintun: embedded DLL image is not "
                           "configured")
                return 1;
              base::Error empty = wt::InitializeDLL({});
              if (!empty || empty.message() != "wintun: embedded DLL image is not configured")
                return 2;
              return mappedImages() == 0 ? 0 : 3;
            }),
            0);
}

TEST(WintunImage, SameImageMapsOnceAndADifferentOneIsRefused) {
  EXPECT_EQ(inChild([] {
              auto bytes = image();
              if (wt::InitializeDLL(bytes)) return 1;
              if (wt::InitializeDLL(bytes)) return 2;
              if (mappedImages() != 1) return 3;
              auto other = bytes;
              other.back() ^= 0xFF;
              base::Error refused = wt::InitializeDLL(other);
              if (!refused || refused.message() !=
                                  "wintun: a different embedded DLL image is already configured")
                return 4;
              // The first image stays in use.
              auto v = wt::RunningVersion();
              if (!v || *v != 14) return 5;
              return mappedImages() == 1 ? 0 : 6;
            }),
            0);
}

class WintunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaline::testbed::topologySupported() || access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, iproute2 and /dev/net/tun";
    }
    tessaline::testbed::TopologyOptions options;
    options.teredo = false;
    auto t = tessaline::testbed::Topology::build(options);
    ASSERT_TRUE(t) << t.error().message();
    topo = std::move(*t);
    auto s = tessaline::testbed::NamespaceScope::enter(topo->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope = std::move(*s);
    ASSERT_FALSE(wt::InitializeDLL(image()));
  }
  void TearDown() override {
    session.End();
    if (adapter) {
      EXPECT_FALSE(adapter->Close());
    }
    scope.reset();
    topo.reset();
  }

  // An adapter with a session of that ring capacity and the address
  // 10.255.0.1/24, so that the kernel routes 10.255.0.2 into the session.
  void startAddressedSession(uint32_t capacity) {
    auto a = wt::CreateAdapter("TessalineTunnel", "WireGuard", std::nullopt);
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
    auto s = adapter->StartSession(capacity);
    ASSERT_TRUE(s) << s.error().message();
    session = std::move(*s);
    win::MIB_UNICASTIPADDRESS_ROW addr;
    win::InitializeUnicastIpAddressEntry(&addr);
    addr.InterfaceLuid.Value = adapter->LUID();
    winsim::net::toSockaddr(*winsim::net::IpAddr::parse("10.255.0.1"), addr.Address);
    addr.OnLinkPrefixLength = 24;
    ASSERT_EQ(win::CreateUnicastIpAddressEntry(&addr), win::ERROR_SUCCESS);
  }

  // Leaves the adapter's link without IPv6, so that the kernel sends nothing
  // of its own into the session (router solicitations, listener reports).
  void withoutIPv6() {
    win::MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = adapter->LUID();
    ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
    char name[IF_NAMESIZE] = {};
    ASSERT_NE(if_indextoname(row.InterfaceIndex, name), nullptr);
    std::ofstream knob(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6");
    knob << "1" << std::flush;
    ASSERT_TRUE(knob.good()) << name;
  }

  std::unique_ptr<tessaline::testbed::Topology> topo;
  std::unique_ptr<tessaline::testbed::NamespaceScope> scope;
  wt::AdapterPtr adapter;
  wt::Session session;  // ended before the adapter closes
};

win::MIB_IF_ROW2 ifRow(uint64_t luid, win::DWORD* code = nullptr) {
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  win::DWORD c = win::GetIfEntry2(&row);
  if (code) *code = c;
  return row;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

sockaddr_in inet4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A UDP socket whose buffer (SO_SNDBUFFORCE or SO_RCVBUFFORCE) holds a whole
// burst, so that the socket neither drops nor holds back any of it.
int burstSocket(int bufferOption) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 16 << 20;
  setsockopt(sock, SOL_SOCKET, bufferOption, &big, sizeof big);
  return sock;
}

// An IPv4 UDP datagram to that address, as the session receives it.
bool udpTo(std::span<const uint8_t> p, const in_addr& to) {
  return p.size() > 28 && (p[0] >> 4) == 4 && p[9] == 17 && std::memcmp(&p[16], &to, 4) == 0;
}

// An IPv4 and UDP packet, its payload zeros, as the session sends it.
std::vector<uint8_t> udpPacket(const sockaddr_in& from, const sockaddr_in& to, size_t payload) {
  std::vector<uint8_t> pkt(20 + 8 + payload, 0);
  pkt[0] = 0x45;
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<uint8_t>(pkt.size());
  pkt[8] = 64;
  pkt[9] = 17;
  std::memcpy(&pkt[12], &from.sin_addr, 4);
  std::memcpy(&pkt[16], &to.sin_addr, 4);
  uint16_t sum = checksum(pkt.data(), 20);
  pkt[10] = static_cast<uint8_t>(sum >> 8);
  pkt[11] = static_cast<uint8_t>(sum);
  std::memcpy(&pkt[20], &from.sin_port, 2);
  std::memcpy(&pkt[22], &to.sin_port, 2);
  pkt[24] = static_cast<uint8_t>((8 + payload) >> 8);
  pkt[25] = static_cast<uint8_t>(8 + payload);
  return pkt;
}

// A UDP socket on the adapter's address, its port chosen by the kernel and
// given in self, whose receive waits five seconds at most.
int boundSocket(sockaddr_in& self) {
  int sock = burstSocket(SO_RCVBUFFORCE);
  self = inet4("10.255.0.1", 0);
  if (bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    close(sock);
    return -1;
  }
  socklen_t len = sizeof self;
  getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
  timeval tv{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return sock;
}

TEST_F(WintunAdapter, AdapterIsRegisteredWithItsWindowsIdentity) {
  win::GUID guid{};
  ASSERT_TRUE(winsim::net::parseGuid("{6c5e2d1a-0b7f-4c3e-9a55-2f6d8e1b4c70}", guid));
  auto a = wt::CreateAdapter("TessalineTunnel", "WireGuard", guid);
  ASSERT_TRUE(a) << a.error().message();
  uint64_t luid = (*a)->LUID();
  ASSERT_NE(luid, 0u);
  win::DWORD code = 0;
  auto row = ifRow(luid, &code);
  ASSERT_EQ(code, win::ERROR_SUCCESS);
  EXPECT_EQ(row.Type, win::IF_TYPE_PROP_VIRTUAL);
  EXPECT_EQ(base::fromUtf16(row.Alias), "TessalineTunnel");
  EXPECT_EQ(base::fromUtf16(row.Description), "WireGuard Tunnel");
  EXPECT_TRUE(row.InterfaceGuid == guid);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.HardwareInterface);
  win::GUID converted{};
  win::NET_LUID nl{};
  nl.Value = luid;
  ASSERT_EQ(win::ConvertInterfaceLuidToGuid(&nl, &converted), win::ERROR_SUCCESS);
  EXPECT_TRUE(converted == guid);

  // A second name-sake is refused; opening by name finds the same adapter.
  auto twin = wt::CreateAdapter("TessalineTunnel", "WireGuard", std::nullopt);
  ASSERT_FALSE(twin);
  EXPECT_EQ(base::winErrorCode(twin.error()), win::ERROR_ALREADY_EXISTS);
  auto opened = wt::OpenAdapter("TessalineTunnel");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->LUID(), luid);
  EXPECT_FALSE((*opened)->Close());  // an opener does not remove it
  EXPECT_EQ((ifRow(luid, &code), code), win::ERROR_SUCCESS);

  auto missing = wt::OpenAdapter("NoSuchAdapter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::winErrorCode(missing.error()), win::ERROR_FILE_NOT_FOUND);

  // Dropped without Close: the finaliser removes the adapter its creator made.
  a->reset();
  ifRow(luid, &code);
  EXPECT_EQ(code, win::ERROR_FILE_NOT_FOUND);
}

TEST_F(WintunAdapter, AdapterOfADeadProcessStaysUntilRemoved) {
  int code = inChild([] {
    auto a = wt::CreateAdapter("KorvestaneApps-1a2c-2", "WireGuard", std::nullopt);
    if (!a) return 1;
    _exit(0);  // no Close, no finaliser: the process dies
  });
  ASSERT_EQ(code, 0);
  auto opened = wt::OpenAdapter("KorvestaneApps-1a2c-2");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_NE((*opened)->LUID(), 0u);
}

TEST_F(WintunAdapter, PacketsComeOutOfTheDeviceAndGoBack) {
  auto a = wt::CreateAdapter("TessalineTunnel", "WireGuard", std::nullopt);
  ASSERT_TRUE(a) << a.error().message();
  uint64_t luid = (*a)->LUID();
  auto bad = (*a)->StartSession(1000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::winErrorCode(bad.error()), win::ERROR_INVALID_PARAMETER);
  auto session = (*a)->StartSession(8 << 20);
  ASSERT_TRUE(session) << session.error().message();

  win::MIB_UNICASTIPADDRESS_ROW addr;
  win::InitializeUnicastIpAddressEntry(&addr);
  addr.InterfaceLuid.Value = luid;
  auto local = winsim::net::IpAddr::parse("10.255.0.1");
  winsim::net::toSockaddr(*local, addr.Address);
  addr.OnLinkPrefixLength = 24;
  ASSERT_EQ(win::CreateUnicastIpAddressEntry(&addr), win::ERROR_SUCCESS);

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self = inet4("10.255.0.1", 0);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  socklen_t len = sizeof self;
  getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
  sockaddr_in peer = inet4("10.255.0.2", 9999);
  const char ping[] = "ping through the tunnel";
  ASSERT_EQ(sendto(sock, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(sizeof ping));

  // Out of the device into the session: the first UDP packet to the peer.
  std::vector<uint8_t> got;
  for (int tries = 0; tries < 50 && got.empty(); ++tries) {
    ASSERT_EQ(win::WaitForSingleObject(session->ReadWaitEvent(), 5000), win::WAIT_OBJECT_0);
    for (;;) {
      auto p = session->ReceivePacket();
      if (!p) {
        EXPECT_EQ(base::winErrorCode(p.error()), win::ERROR_NO_MORE_ITEMS);
        break;
      }
      if (udpTo(*p, peer.sin_addr) && got.empty()) got.assign(p->begin(), p->end());
      session->ReleaseReceivePacket(*p);
    }
  }
  ASSERT_FALSE(got.empty());
  size_t ihl = (got[0] & 0x0F) * 4u;
  ASSERT_EQ(std::string(reinterpret_cast<char*>(&got[ihl + 8])), ping);

  // Back into the device: the same datagram with the ends swapped.
  std::vector<uint8_t> reply = got;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + static_cast<long>(ihl),
                   reply.begin() + static_cast<long>(ihl) + 2,
                   reply.begin() + static_cast<long>(ihl) + 2);
  reply[10] = reply[11] = 0;
  uint16_t sum = checksum(reply.data(), ihl);
  reply[10] = static_cast<uint8_t>(sum >> 8);
  reply[11] = static_cast<uint8_t>(sum);
  reply[ihl + 6] = reply[ihl + 7] = 0;  // no UDP checksum
  auto out = session->AllocateSendPacket(static_cast<uint32_t>(reply.size()));
  ASSERT_TRUE(out) << out.error().message();
  std::memcpy(out->data(), reply.data(), reply.size());
  session->SendPacket(*out);
  char buf[128] = {};
  timeval tv{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(sock, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof ping));
  EXPECT_STREQ(buf, ping);
  close(sock);

  session->End();
  EXPECT_FALSE((*a)->Close());
  win::DWORD code = 0;
  ifRow(luid, &code);
  EXPECT_EQ(code, win::ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// The driver takes what its ring has room for: a burst far longer than the
// kernel's default queue of a TUN, sent while nobody reads the session,
// arrives whole.
TEST_F(WintunAdapter, BurstTheRingHasRoomForArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(startAddressedSession(8 << 20));

  int sock = burstSocket(SO_SNDBUFFORCE);
  sockaddr_in peer = inet4("10.255.0.2", 9999);
  // About 4 MB in all: half the ring, many times the kernel's 500 packets.
  constexpr int kBurst = 3000;
  std::vector<char> payload(1200, 'b');
  for (int i = 0; i < kBurst; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    ASSERT_EQ(sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     sizeof peer),
              static_cast<ssize_t>(payload.size()));
  }
  close(sock);

  std::set<int> seen;
  for (;;) {
    auto p = session.ReceivePacket();
    if (!p) {
      ASSERT_EQ(base::winErrorCode(p.error()), win::ERROR_NO_MORE_ITEMS);
      // Nothing more in the ring: either the burst is whole or the rest is lost.
      if (seen.size() == kBurst) break;
      ASSERT_EQ(win::WaitForSingleObject(session.ReadWaitEvent(), 5000), win::WAIT_OBJECT_0)
          << seen.size() << " of " << kBurst << " datagrams came";
      continue;
    }
    if (udpTo(*p, peer.sin_addr)) {
      int i = 0;
      std::memcpy(&i, &(*p)[28], sizeof i);
      seen.insert(i);
    }
    session.ReleaseReceivePacket(*p);
  }
  EXPECT_EQ(seen.size(), size_t(kBurst));
}

// Packets handed to the driver reach the kernel whole and in the order they
// were allocated, a burst of them as well as one.
TEST_F(WintunAdapter, SentBurstReachesTheKernelInOrder) {
  ASSERT_NO_FATAL_FAILURE(startAddressedSession(8 << 20));

  sockaddr_in self{};
  int sock = boundSocket(self);
  ASSERT_GE(sock, 0);

  // From the peer to the socket, the payload a number.
  constexpr int kBurst = 2000;
  constexpr size_t kPayload = 1000;
  std::vector<uint8_t> pkt = udpPacket(inet4("10.255.0.2", 9999), self, kPayload);
  for (int i = 0; i < kBurst; ++i) {
    std::memcpy(&pkt[28], &i, sizeof i);
    auto out = session.AllocateSendPacket(static_cast<uint32_t>(pkt.size()));
    ASSERT_TRUE(out) << out.error().message();
    std::memcpy(out->data(), pkt.data(), pkt.size());
    session.SendPacket(*out);
  }
  std::vector<int> got;
  char buf[2048];
  while (got.size() < size_t(kBurst)) {
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(kPayload)) break;
    int i = 0;
    std::memcpy(&i, buf, sizeof i);
    got.push_back(i);
  }
  close(sock);
  ASSERT_EQ(got.size(), size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[size_t(i)], i) << "out of order";
}

// What the driver drops shows in the adapter's interface row. A burst larger
// than the receive ring is what the ring took and the outbound discards; the
// kernel's queue in front of the ring holds the whole burst, so every
// datagram reaches the driver.
TEST_F(WintunAdapter, BurstBeyondTheRingIsCountedInTheOutboundDiscards) {
  ASSERT_NO_FATAL_FAILURE(startAddressedSession(1 << 20));
  ASSERT_NO_FATAL_FAILURE(withoutIPv6());
  int sock = burstSocket(SO_SNDBUFFORCE);
  sockaddr_in peer = inet4("10.255.0.2", 9999);
  // Packets of 1428 bytes: the ring holds some 730 of them, the kernel queues 819.
  constexpr uint64_t kBurst = 800;
  std::vector<char> payload(1400, 'd');
  for (uint64_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     sizeof peer),
              static_cast<ssize_t>(payload.size()));
  }
  close(sock);

  // Each datagram is in the ring or counted. The packets read are kept, so
  // the ring stays full however far the driver has got with the burst. A
  // drop raises no event: the count is read again at short intervals until
  // the burst is accounted for.
  uint64_t seen = 0, dropped = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto p = session.ReceivePacket();
    if (p) {
      if (udpTo(*p, peer.sin_addr)) ++seen;
      continue;
    }
    ASSERT_EQ(base::winErrorCode(p.error()), win::ERROR_NO_MORE_ITEMS);
    dropped = ifRow(adapter->LUID()).OutDiscards;
    if (seen + dropped >= kBurst || std::chrono::steady_clock::now() > until) break;
    win::WaitForSingleObject(session.ReadWaitEvent(), 10);
  }
  EXPECT_LT(seen, kBurst);
  EXPECT_EQ(seen + dropped, kBurst);
  EXPECT_EQ(ifRow(adapter->LUID()).InDiscards, 0u);
}

// A packet of the send ring that the kernel refuses (no IP version) is an
// inbound discard. The driver hands packets over in order, so once the
// datagram sent after it has arrived, the refusal is counted.
TEST_F(WintunAdapter, PacketTheKernelRefusesIsCountedInTheInboundDiscards) {
  ASSERT_NO_FATAL_FAILURE(startAddressedSession(1 << 20));
  sockaddr_in self{};
  int sock = boundSocket(self);
  ASSERT_GE(sock, 0);
  std::vector<uint8_t> refused(40, 0);
  std::vector<uint8_t> datagram = udpPacket(inet4("10.255.0.2", 9999), self, 16);
  for (const std::vector<uint8_t>* pkt : {&refused, &datagram}) {
    auto out = session.AllocateSendPacket(static_cast<uint32_t>(pkt->size()));
    ASSERT_TRUE(out) << out.error().message();
    std::memcpy(out->data(), pkt->data(), pkt->size());
    session.SendPacket(*out);
  }
  char buf[64];
  EXPECT_EQ(recv(sock, buf, sizeof buf, 0), 16);
  close(sock);
  win::MIB_IF_ROW2 row = ifRow(adapter->LUID());
  EXPECT_EQ(row.InDiscards, 1u);
  EXPECT_EQ(row.OutDiscards, 0u);
}

TEST_F(WintunAdapter, DriverMessagesReachTheStandardLogger) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int code = inChild([&] {
    dup2(fds[1], 2);
    auto a = wt::CreateAdapter("KorvestaneReality-9-1", "WireGuard", std::nullopt);
    if (!a) return 1;
    return (*a)->Close() ? 2 : 0;
  });
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_EQ(code, 0);
  // "YYYY/MM/DD HH:MM:SS message", as the standard logger writes it.
  EXPECT_NE(out.find("Created adapter KorvestaneReality-9-1"), std::string::npos) << out;
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[10], ' ');
}

}  // namespace
