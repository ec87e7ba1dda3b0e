// Two of our stacks back to back in memory: one dials, the other forwards to
// an echo service. Runs without privileges.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/netstack/packet.h"
#include "testbed/netstack-echo/echo_service.h"
#include "tests/netstack/pair_link.h"
#include "tests/netstack/test_util.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

base::ipAddress loopbackIp(const char* s) {
  return *base::ipAddress::parse(s);
}

struct Pair {
  explicit Pair(Impairment imp, uint32_t seed = 7, CongestionControl cc = CongestionControl::cubic,
                size_t shards = 0) {
    Options c;
    c.localAddresses = {loopbackIp("10.1.0.2"), loopbackIp("fd01::2")};
    c.mtu = 1400;
    c.tcp.minRto = 50ms;
    c.tcp.congestion = cc;
    c.shards = shards;
    Options s;
    s.shards = shards;
    s.mtu = 1400;
    s.tcp.minRto = 50ms;
    s.tcp.congestion = cc;
    s.forwarder = echo.forwarder(300ms);
    client = *Stack::create(c);
    server = *Stack::create(s);
    link = std::make_unique<PairLink>(client, server, imp, seed);
  }
  ~Pair() {
    link.reset();
    echo.join();
  }
  tessaline::testbed::EchoService echo;
  std::shared_ptr<Stack> client, server;
  std::unique_ptr<PairLink> link;
};

struct EchoCase {
  const char* name;
  const char* address;
  Impairment imp;
  size_t bytes;
  CongestionControl cc = CongestionControl::cubic;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.name;
}

class LoopbackEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(LoopbackEcho, StreamComesBackIntact) {
  const auto& tc = GetParam();
  Pair p(tc.imp, 7, tc.cc);
  auto c = p.client->DialContext(nullptr, "tcp", tc.address);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto conn = *c;
  auto data = randomBytes(tc.bytes, 42);
  auto writer = std::async(std::launch::async, [&] { return writeAllAndClose(*conn, data); });
  std::vector<uint8_t> got;
  auto err = readAll(*conn, got);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(p.echo.destinations().count(std::string("tcp ") + tc.address), 1u);
  EXPECT_EQ(conn->RemoteAddr().String(), tc.address);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LoopbackEcho,
    ::testing::Values(EchoCase{"clean4", "10.9.9.9:7", {}, 4 << 20},
                      EchoCase{"clean6", "[2001:db8::9]:4000", {}, 4 << 20},
                      EchoCase{"lossy4", "10.9.9.9:8080", {0.05, 0.02, 0.25}, 1 << 20},
                      EchoCase{"lossy6", "[2001:db8::9]:443", {0.05, 0.02, 0.25}, 1 << 20},
                      EchoCase{"lossy4NewReno",
                               "10.9.9.9:8081",
                               {0.05, 0.02, 0.25},
                               1 << 20,
                               CongestionControl::newReno}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loopback, ConcurrentFlowsAcrossShardsStayApart) {
  Pair p({0.02, 0, 0.1}, 9, CongestionControl::cubic, 4);
  std::vector<std::thread> flows;
  std::atomic<int> intact{0};
  for (int i = 0; i < 24; ++i) {
    flows.emplace_back([&, i] {
      bool udp = i % 3 == 0;
      std::string host = std::to_string(20 + i), port = std::to_string(2000 + i);
      std::string dest = i % 2 ? "[2001:db8::" + host + "]:" + port : "10.9.9." + host + ":" + port;
      auto c = p.client->DialContext(nullptr, udp ? "udp" : "tcp", dest);
      if (!c.ok()) return;
      auto conn = *c;
      if (udp) {
        // One datagram in fragments: reassembled before its flow's shard is known.
        auto data = randomBytes(5000, uint32_t(i));
        std::vector<uint8_t> got(6000);
        for (int attempt = 0; attempt < 50; ++attempt) {
          conn->SetReadDeadline(Clock::now() + 200ms);
          if (!conn->Write(data).ok()) return;
          auto n = conn->Read(got);
          if (n.ok()) {
            if (*n == data.size() && std::equal(data.begin(), data.end(), got.begin())) ++intact;
            return;
          }
        }
        return;
      }
      auto data = randomBytes(256 << 10, uint32_t(i));
      auto writer = std::async(std::launch::async, [&] { return writeAllAndClose(*conn, data); });
      std::vector<uint8_t> got;
      if (!readAll(*conn, got) && !writer.get() && got == data) ++intact;
    });
  }
  for (auto& t : flows) t.join();
  EXPECT_EQ(intact, 24);
  EXPECT_EQ(p.echo.destinations().size(), 24u);
}

TEST(Loopback, UdpDatagramsKeepTheirBoundariesAcrossFragments) {
  Pair p({});
  for (const char* addr : {"10.9.9.9:53", "[2001:db8::9]:53"}) {
    auto c = p.client->DialContext(nullptr, "udp", addr);
    ASSERT_TRUE(c.ok()) << c.error().message();
    for (size_t size : {size_t(0), size_t(1), size_t(1372), size_t(6000), size_t(65000)}) {
      auto data = randomBytes(size, uint32_t(size));
      ASSERT_TRUE((*c)->Write(data).ok());
      std::vector<uint8_t> buf(70000);
      (*c)->SetReadDeadline(Clock::now() + 10s);
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n.ok()) << addr << " " << size << ": " << n.error().message();
      buf.resize(*n);
      EXPECT_TRUE(buf == data) << addr << " " << size;
    }
  }
}

TEST(Loopback, HostilePacketsAreDroppedAndTheStackStaysUsable) {
  Pair p({});
  // Valid packets of every kind the input parses, to mutate.
  base::ipAddress a4 = loopbackIp("10.1.0.2"), b4 = loopbackIp("10.9.9.9"),
                  a6 = loopbackIp("fd01::2"), b6 = loopbackIp("2001:db8::9");
  std::vector<Packet> seeds;
  for (auto [src, dst] : {std::pair{a4, b4}, std::pair{a6, b6}}) {
    TcpOut syn{40000, 7, 1000, 0, kTcpSyn, 65535, 1360, 7};
    seeds.push_back(buildTcpPacket(src, dst, syn));
    TcpOut data{40001, 7, 5000, 77, kTcpAck | kTcpPsh, 512};
    auto payload = randomBytes(300, 3);
    seeds.push_back(buildTcpPacket(src, dst, data, payload));
    auto frags = buildUdpPackets({src, 5000}, {dst, 53}, randomBytes(4000, 4), 1400);
    seeds.insert(seeds.end(), frags.begin(), frags.end());
    auto quoted = buildUdpPackets({dst, 53}, {src, 5000}, randomBytes(40, 5), 1400)[0];
    IpPacket q;
    ASSERT_TRUE(parseIpPacket(quoted, q));
    seeds.push_back(
        buildIcmpError(src, q, src.is6() ? kIcmp6Unreachable : kIcmpUnreachable,
                       src.is6() ? kIcmp6CodePortUnreachable : kIcmpCodePortUnreachable));
  }
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    Packet pkt = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:
        for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i)
          pkt[rng() % pkt.size()] ^= uint8_t(rng());
        break;
      case 1:
        pkt.resize(rng() % pkt.size());
        break;
      case 2:
        for (auto& b : pkt) b = uint8_t(rng());
        pkt[0] = uint8_t((rng() % 2 ? 0x40 : 0x60) | (pkt[0] & 0x0f));
        break;
      default:
        // Well-formed header, damaged length fields.
        pkt[2 + rng() % 4] = uint8_t(rng());
        break;
    }
    std::span<const uint8_t> one(pkt);
    ASSERT_TRUE(p.server->Write(std::span(&one, 1), 0).ok());
    ASSERT_TRUE(p.client->Write(std::span(&one, 1), 0).ok());
  }
  EXPECT_GT(p.server->stats().droppedIn, 0u);
  auto c = p.client->DialContext(nullptr, "tcp", "10.9.9.9:7");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto data = randomBytes(100000, 9);
  ASSERT_FALSE(writeAllAndClose(**c, data));
  std::vector<uint8_t> got;
  EXPECT_FALSE(readAll(**c, got));
  EXPECT_TRUE(got == data);
}

TEST(Loopback, IdleConnectionsHoldNoTimers) {
  Pair p({});
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<uint8_t> buf(4);
  for (int i = 0; i < 20; ++i) {
    auto c = p.client->DialContext(nullptr, "tcp", "10.9.9.9:" + std::to_string(2000 + i));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write(std::vector<uint8_t>{'p', 'i', 'n', 'g'}).ok());
    ASSERT_TRUE((*c)->Read(buf).ok());
    conns.push_back(*c);
  }
  // Once the last acknowledgements are in, nothing is left to wake up for.
  auto until = Clock::now() + std::chrono::seconds(10);
  while ((p.client->stats().timers || p.server->stats().timers) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p.client->stats().timers, 0u);
  EXPECT_EQ(p.server->stats().timers, 0u);
}

// Connections that ended keep their sockets (an application may hold them
// for a while, and the side that closed first waits in TIME-WAIT), but not
// their buffers' storage.
TEST(Loopback, EndedConnectionsGiveTheirBuffersBack) {
  Pair p({});
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    auto c = p.client->DialContext(nullptr, "tcp", "10.9.9.9:" + std::to_string(3000 + i));
    ASSERT_TRUE(c.ok());
    auto data = randomBytes(1 << 20, uint32_t(i));
    auto writer = std::async(std::launch::async, [&] { return writeAllAndClose(**c, data); });
    std::vector<uint8_t> got;
    EXPECT_FALSE(readAll(**c, got));
    EXPECT_FALSE(writer.get());
    EXPECT_TRUE(got == data);
    conns.push_back(*c);
  }
  EXPECT_GT(p.client->stats().bufferPeak, 0u);
  auto until = Clock::now() + std::chrono::seconds(10);
  while ((p.client->stats().bufferBytes || p.server->stats().bufferBytes) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(p.client->stats().bufferBytes, 0u);
  EXPECT_EQ(p.server->stats().bufferBytes, 0u);
}

TEST(Loopback, IdleUdpFlowExpires) {
  Options c;
  c.localAddresses = {loopbackIp("10.1.0.2")};
  Options s;
  std::promise<base::Error> ended;
  s.forwarder = ForwarderOptions{};
  s.forwarder->udpIdleTimeout = 200ms;
  s.forwarder->udp = [&](std::shared_ptr<Conn> flow) {
    std::thread([flow, &ended] {
      std::vector<uint8_t> buf(100);
      for (;;) {
        auto n = flow->Read(buf);
        if (!n.ok()) {
          ended.set_value(n.error());
          return;
        }
      }
    }).detach();
  };
  auto client = *Stack::create(c);
  auto server = *Stack::create(s);
  PairLink link(client, server, {}, 1);
  auto u = client->DialContext(nullptr, "udp", "10.5.5.5:9999");
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE((*u)->Write(randomBytes(10, 1)).ok());
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), errFlowExpired());
}

}  // namespace
}  // namespace netstack::testing
