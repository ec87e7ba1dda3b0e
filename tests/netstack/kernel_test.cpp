// The Linux kernel as the real peer, through a TUN in a namespace of the test's own.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "platform/netstack/packet.h"
#include "tests/netstack/kernel_peer.h"
#include "tests/netstack/test_util.h"
#include "tests/netstack/wire_peer.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

#define START_PEER(var, ...)                 \
  auto var = KernelPeer::start(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces"

// Bytes of a kernel socket not yet acknowledged by its peer.
int unsentOrUnacked(int fd) {
  int n = -1;
  ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// Polls a kernel state that has no notification of its own, up to a limit.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Fd acceptOne(const Fd& listener) {
  Fd c(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  timeval tv{20, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

// Our dialler against a kernel listener: each side sends, half-closes and
// reads the other's bytes to the end.
void clientExchange(KernelPeer& peer, const std::string& server, size_t up, size_t down) {
  Fd listener = kernelListen(peer, server);
  ASSERT_GE(listener.fd, 0);
  auto toServer = randomBytes(up, 1), toClient = randomBytes(down, 2);
  auto srv = std::async(std::launch::async, [&] {
    Fd c = acceptOne(listener);
    auto got = recvAllFd(c.fd);
    sendAllFd(c.fd, toClient);
    return got;
  });
  auto conn = peer.stack().DialContext(nullptr, "tcp", server);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr().String(), server);
  auto writer = std::async(std::launch::async, [&] { return writeAllAndClose(**conn, toServer); });
  std::vector<uint8_t> got;
  EXPECT_FALSE(readAll(**conn, got));
  EXPECT_FALSE(writer.get());
  auto serverGot = srv.get();
  EXPECT_EQ(serverGot.size(), toServer.size());
  EXPECT_TRUE(serverGot == toServer);
  EXPECT_EQ(got.size(), toClient.size());
  EXPECT_TRUE(got == toClient);
}

// A kernel client to an arbitrary destination, echoed by the forwarder.
void forwardedEcho(KernelPeer& peer, const std::string& dest, size_t bytes, uint32_t seed) {
  Fd c = kernelConnect(peer, dest);
  ASSERT_GE(c.fd, 0) << dest;
  timeval tv{30, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto data = randomBytes(bytes, seed);
  auto writer = std::async(std::launch::async, [&] {
    bool ok = sendAllFd(c.fd, data);
    shutdown(c.fd, SHUT_WR);
    return ok;
  });
  auto got = recvAllFd(c.fd);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got.size(), data.size()) << dest;
  EXPECT_TRUE(got == data) << dest;
}

class KernelPaths : public ::testing::TestWithParam<bool> {
 protected:
  bool v6() const { return GetParam(); }
  std::string kernelAt(int port) const {
    return (v6() ? std::string("[fd77::1]:") : std::string("10.77.0.1:")) + std::to_string(port);
  }
  std::string anywhere(int port) const {
    return (v6() ? std::string("[2001:db8:18::7]:") : std::string("198.18.7.7:")) +
           std::to_string(port);
  }
};

TEST_P(KernelPaths, DialledBulkBothWaysWithHalfClose) {
  START_PEER(peer, false);
  clientExchange(*peer, kernelAt(5001), 4 << 20, 4 << 20);
}

TEST_P(KernelPaths, ForwardedBulkEchoKeepsTheOriginalDestination) {
  START_PEER(peer, true);
  forwardedEcho(*peer, anywhere(4242), 4 << 20, 3);
  EXPECT_EQ(peer->echo().destinations().count("tcp " + anywhere(4242)), 1u);
}

TEST_P(KernelPaths, CleanPathReadsTheKernelsSuperPackets) {
  START_PEER(peer, true);
  Fd c = kernelConnect(*peer, anywhere(9));  // discard: nothing comes back but ACKs
  ASSERT_GE(c.fd, 0);
  const size_t bytes = 8 << 20;
  ASSERT_TRUE(sendAllFd(c.fd, randomBytes(bytes, 4)));
  shutdown(c.fd, SHUT_WR);
  recvAllFd(c.fd);
  // MTU-sized packets would take 6,000 and more; segmentation offload far fewer.
  EXPECT_LT(peer->stack().stats().packetsIn, bytes / 1400 / 4);
}

TEST_P(KernelPaths, TransfersSurviveLossReorderAndDelay) {
  for (bool forwarder : {false, true}) {
    START_PEER(peer, forwarder);
    if (peer->ns().exec("tc qdisc add dev tsl0 root netem loss 5% delay 10ms reorder 25%") != 0) {
      // Kernels without netem: the pump impairs both directions in the same measure.
      peer.reset();
      peer = KernelPeer::start(forwarder, {}, 60s,
                               tessaline::testbed::PathImpairment::both(
                                   {.loss = 0.05, .reorder = 0.25, .delay = 10ms}, 77));
      ASSERT_TRUE(peer);
      RecordProperty("impairment", "pump");
    }
    if (forwarder) {
      forwardedEcho(*peer, anywhere(8000), 512 << 10, 4);
    } else {
      clientExchange(*peer, kernelAt(5002), 512 << 10, 512 << 10);
    }
  }
}

TEST_P(KernelPaths, UdpBothModesWithFragments) {
  START_PEER(client, false);
  Fd echo = kernelUdp(*client, kernelAt(5300));
  ASSERT_GE(echo.fd, 0);
  std::thread responder([&] {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(echo.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0 || (n == 4 && std::memcmp(buf, "stop", 4) == 0)) return;
      sendto(echo.fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  auto conn = client->stack().DialContext(nullptr, "udp", kernelAt(5300));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->SetReadDeadline(Clock::now() + 10s);
  for (size_t size : {size_t(1), size_t(1300), size_t(9000)}) {
    auto data = randomBytes(size, uint32_t(size));
    ASSERT_TRUE((*conn)->Write(data).ok());
    std::vector<uint8_t> buf(65536);
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.ok()) << size << ": " << n.error().message();
    buf.resize(*n);
    EXPECT_TRUE(buf == data) << size;
  }
  ASSERT_TRUE((*conn)->Write(std::vector<uint8_t>{'s', 't', 'o', 'p'}).ok());
  responder.join();

  // Nobody listens on that port any more: the kernel's ICMP error reaches the reader.
  echo = Fd();
  auto dead = client->stack().DialContext(nullptr, "udp", kernelAt(5300));
  ASSERT_TRUE(dead.ok());
  (*dead)->SetReadDeadline(Clock::now() + 10s);
  ASSERT_TRUE((*dead)->Write(std::vector<uint8_t>{1}).ok());
  std::vector<uint8_t> buf(10);
  auto r = (*dead)->Read(buf);
  EXPECT_EQ(r.error(), errConnectionRefused());

  // And the other way: a kernel datagram to a port of ours where nothing listens.
  {
    Fd k = kernelUdp(*client, v6() ? "[fd77::1]:0" : "10.77.0.1:0");
    socklen_t len;
    auto to = sockAddr(v6() ? "[fd77::2]:4444" : "10.77.0.2:4444", len);
    ASSERT_EQ(connect(k.fd, reinterpret_cast<sockaddr*>(&to), len), 0);
    ASSERT_EQ(send(k.fd, "x", 1, 0), 1);
    char b;
    EXPECT_EQ(recv(k.fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }

  START_PEER(fwd, true);
  Fd k = kernelUdp(*fwd, v6() ? "[fd77::1]:0" : "10.77.0.1:0");
  socklen_t len;
  auto to = sockAddr(anywhere(5353), len);
  auto data = randomBytes(9000, 5);
  ASSERT_EQ(sendto(k.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
            ssize_t(data.size()));
  std::vector<uint8_t> back(65536);
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(k.fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, ssize_t(data.size()));
  back.resize(size_t(n));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(fwd->echo().destinations().count("udp " + anywhere(5353)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, KernelPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v6" : "v4"; });

// Seeded loss and reordering through the relay, each way; the long form of
// this table is the benchmark's. A kernel client is echoed by the forwarder,
// or, dialled, our client exchanges with a kernel server.
struct LossCase {
  const char* name;
  double loss, reorder;
  size_t bytes = 3 << 20;
  bool dropHandshakeAck = false;
  bool dialled = false;
};

class LossTable : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTable, EchoCompletesByteForByte) {
  const auto& c = GetParam();
  tessaline::testbed::Impairment imp{
      .loss = c.loss, .reorder = c.reorder, .delay = 1ms, .dropHandshakeAck = c.dropHandshakeAck};
  START_PEER(peer, !c.dialled, {}, 60s, tessaline::testbed::PathImpairment::both(imp, 11));
  if (c.dialled) {
    clientExchange(*peer, "10.77.0.1:5002", c.bytes, c.bytes);
  } else {
    forwardedEcho(*peer, "198.18.3.3:7000", c.bytes, 12);
  }
  // The sender of the handshake's last ACK is the side that dialled.
  auto lossy = peer->pump().relay().stats(!c.dialled);
  EXPECT_GT(lossy.dropped, 0u);
  if (c.reorder > 0) {
    EXPECT_GT(lossy.reordered, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Impaired, LossTable,
    ::testing::Values(LossCase{"loss1", 0.01, 0}, LossCase{"loss5", 0.05, 0},
                      LossCase{"loss10", 0.10, 0, 1 << 20}, LossCase{"loss1reorder10", 0.01, 0.10},
                      LossCase{"loss5reorder10", 0.05, 0.10},
                      LossCase{"loss10reorder10", 0.10, 0.10, 1 << 20},
                      LossCase{"handshakeAckLost", 0, 0, 1 << 20, true},
                      LossCase{"handshakeAckLostDialled", 0, 0, 1 << 20, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With the handshake's last ACK lost and the kernel's server speaking first,
// no data of ours completes the kernel's handshake: its retransmitted SYN-ACK
// must be answered, or both sides wait for each other.
TEST(Kernel, LostHandshakeAckRecoversWhenTheServerSpeaksFirst) {
  tessaline::testbed::Impairment imp{.dropHandshakeAck = true};
  START_PEER(peer, false, {}, 60s, tessaline::testbed::PathImpairment::both(imp, 11));
  Fd listener = kernelListen(*peer, "10.77.0.1:5003");
  ASSERT_GE(listener.fd, 0);
  auto toClient = randomBytes(100000, 2);
  auto srv = std::async(std::launch::async, [&] {
    Fd c = acceptOne(listener);
    bool sent = sendAllFd(c.fd, toClient);
    shutdown(c.fd, SHUT_WR);
    recvAllFd(c.fd);
    return sent;
  });
  auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5003");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->SetReadDeadline(Clock::now() + 20s);
  std::vector<uint8_t> got;
  EXPECT_FALSE(readAll(**conn, got));
  EXPECT_TRUE(got == toClient);
  (*conn)->Close();
  EXPECT_TRUE(srv.get());
  EXPECT_EQ(peer->pump().relay().stats(false).dropped, 1u);
}

TEST(Kernel, SynFloodLeavesRoomForRealConnections) {
  START_PEER(peer, true);
  // 10,000 handshakes from addresses that will never answer.
  const auto target = *base::ipAddress::parse("198.18.5.5");
  std::vector<Packet> flood;
  for (uint32_t i = 0; i < 10000; ++i) {
    uint8_t a[4] = {10, 99, uint8_t(i >> 8), uint8_t(i)};
    flood.push_back(
        buildTcpPacket(ipFromWire4(a), target,
                       TcpOut{uint16_t(1024 + i % 60000), 80, i * 7919u, 0, kTcpSyn, 65535, 1400}));
  }
  for (size_t at = 0; at < flood.size(); at += 64) {
    std::vector<std::span<const uint8_t>> batch(
        flood.begin() + long(at), flood.begin() + long(std::min(at + 64, flood.size())));
    ASSERT_TRUE(peer->stack().Write(batch, 0).ok());
  }
  // Guessed cookies open nothing.
  ASSERT_TRUE(inputSettled(peer->stack()));
  uint64_t before = peer->stack().stats().tcpConnections;
  for (uint32_t i = 0; i < 1000; ++i) {
    uint8_t a[4] = {10, 98, uint8_t(i >> 8), uint8_t(i)};
    auto p = buildTcpPacket(ipFromWire4(a), target,
                            TcpOut{2000, 80, i + 1, i * 2654435761u, kTcpAck, 65535});
    std::span<const uint8_t> one(p);
    ASSERT_TRUE(peer->stack().Write(std::span(&one, 1), 0).ok());
  }
  ASSERT_TRUE(inputSettled(peer->stack()));
  EXPECT_EQ(peer->stack().stats().tcpConnections, before);
  for (int i = 0; i < 8; ++i) forwardedEcho(*peer, "198.18.5.5:80", 64 << 10, 20 + i);
  EXPECT_GE(peer->stack().stats().synCookies, 8u);
}

TEST(Kernel, ManyConcurrentForwardedConnections) {
  START_PEER(peer, true);
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      std::string dest = "198.18." + std::to_string(1 + i / 16) + "." + std::to_string(1 + i) +
                         ":" + std::to_string(1000 + i);
      forwardedEcho(*peer, dest, 64 << 10, uint32_t(100 + i));
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(peer->echo().destinations().size(), 64u);
}

TEST(Kernel, ResetsAndRefusals) {
  START_PEER(peer, false);
  // A port without a listener refuses the dial.
  auto refused = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5999");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::is(refused.error(), errConnectionRefused())) << refused.error().message();

  Fd listener = kernelListen(*peer, "10.77.0.1:5003");
  ASSERT_GE(listener.fd, 0);
  // The kernel aborts: our reader sees the reset.
  {
    auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5003");
    ASSERT_TRUE(conn.ok());
    Fd c = acceptOne(listener);
    linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c = Fd();
    std::vector<uint8_t> buf(10);
    auto r = (*conn)->Read(buf);
    EXPECT_EQ(r.error(), errConnectionReset());
  }
  // We close with unread data: the kernel sees the reset.
  {
    auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5003");
    ASSERT_TRUE(conn.ok());
    Fd c = acceptOne(listener);
    ASSERT_TRUE(sendAllFd(c.fd, randomBytes(1000, 1)));
    // An empty read returns once bytes are in; then close without reading them.
    (*conn)->SetReadDeadline(Clock::now() + 10s);
    ASSERT_TRUE((*conn)->Read(std::span<uint8_t>()).ok());
    EXPECT_FALSE((*conn)->Close());
    uint8_t b;
    ssize_t n = recv(c.fd, &b, 1, 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
}

TEST(Kernel, PeerThatStopsReadingHoldsTheWriterBack) {
  START_PEER(peer, false);
  Fd listener = kernelListen(*peer, "10.77.0.1:5004", 16 << 10);
  ASSERT_GE(listener.fd, 0);
  auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5004");
  ASSERT_TRUE(conn.ok());
  Fd c = acceptOne(listener);
  auto data = randomBytes(8 << 20, 6);
  (*conn)->SetWriteDeadline(Clock::now() + 500ms);
  auto w = (*conn)->Write(data);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), errTimeout());
  size_t accepted = w.valueOr(0);
  ASSERT_LT(accepted, data.size());
  // While its window is shut the kernel still sends, and sees every byte
  // acknowledged: the stack's probes never leave its sequence past the window.
  auto back = randomBytes(20000, 7);
  ASSERT_TRUE(sendAllFd(c.fd, back));
  std::vector<uint8_t> got(back.size()), buf(back.size());
  size_t have = 0;
  (*conn)->SetReadDeadline(Clock::now() + 20s);
  while (have < back.size()) {
    auto n = (*conn)->Read(std::span(buf).first(back.size() - have));
    ASSERT_TRUE(n.ok()) << n.error().message();
    std::copy_n(buf.begin(), *n, got.begin() + long(have));
    have += *n;
  }
  EXPECT_TRUE(got == back);
  EXPECT_TRUE(waitFor(5s, [&] { return unsentOrUnacked(c.fd) == 0; }))
      << unsentOrUnacked(c.fd) << " bytes unacknowledged";
  // The reader comes back: everything arrives, in order, once the rest is written.
  (*conn)->SetWriteDeadline(kNoDeadline);
  auto rest = std::async(std::launch::async, [&] {
    auto r = (*conn)->Write(std::span<const uint8_t>(data).subspan(accepted));
    (*conn)->CloseWrite();
    return r.ok();
  });
  auto all = recvAllFd(c.fd);
  EXPECT_TRUE(rest.get());
  EXPECT_EQ(all.size(), data.size());
  EXPECT_TRUE(all == data);
}

TEST(Kernel, DialHonoursCancellationAndDeadlines) {
  START_PEER(peer, false);
  // Nothing answers 10.77.0.99: only the context ends the dial.
  {
    auto [ctx, cancel] = base::withTimeout(base::background(), 200ms);
    auto r = peer->stack().DialContext(ctx, "tcp", "10.77.0.99:80");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), base::errDeadlineExceeded())) << r.error().message();
    cancel();
  }
  {
    auto [ctx, cancel] = base::withCancel(base::background());
    std::thread canceller([c = cancel] { c(); });
    auto r = peer->stack().DialContext(ctx, "tcp", "10.77.0.99:80");
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), base::errCanceled())) << r.error().message();
  }
  // The abandoned attempts leave nothing behind: no handshake is retried any more.
  EXPECT_EQ(peer->stack().stats().timers, 0u);
  // A read deadline ends a read that gets nothing.
  Fd listener = kernelListen(*peer, "10.77.0.1:5005");
  auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5005");
  ASSERT_TRUE(conn.ok());
  (*conn)->SetReadDeadline(Clock::now() + 100ms);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ((*conn)->Read(buf).error(), errTimeout());
}

TEST(Kernel, KeepAliveGivesUpOnASilentPeer) {
  Options o;
  o.tcp.keepAlive = {200ms, 100ms, 3};
  START_PEER(peer, false, o);
  Fd listener = kernelListen(*peer, "10.77.0.1:5006");
  auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5006");
  ASSERT_TRUE(conn.ok());
  Fd c = acceptOne(listener);
  ASSERT_EQ(peer->ns().exec("ip link set tsl0 down"), 0);
  std::vector<uint8_t> buf(10);
  (*conn)->SetReadDeadline(Clock::now() + 30s);
  EXPECT_EQ((*conn)->Read(buf).error(), errConnectionTimedOut());
}

// A server that closes first holds each connection's four-tuple in TIME-WAIT
// and answers a SYN it will not take there with an ACK of the old
// connection, which costs the dial a whole retransmission timeout. Redialling
// that server must never meet one: with no SYN retries such a dial fails.
TEST(Kernel, RedialsOfAServerThatClosesFirstNeverWaitOutARetransmission) {
  Options o;
  o.tcp.synRetries = 0;
  START_PEER(peer, false, o);
  Fd listener = kernelListen(*peer, "10.77.0.1:5007");
  ASSERT_GE(listener.fd, 0);
  // Enough dials that random ports would come back to a held tuple many times.
  constexpr int kDials = 1500;
  std::thread server([&] {
    for (int i = 0; i < kDials; ++i) {
      Fd c(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) return;
    }
  });
  for (int i = 0; i < kDials; ++i) {
    auto conn = peer->stack().DialContext(nullptr, "tcp", "10.77.0.1:5007");
    if (!conn.ok()) {
      ADD_FAILURE() << "dial " << i << ": " << conn.error().message();
      break;
    }
    std::vector<uint8_t> rest;
    EXPECT_FALSE(readAll(**conn, rest));
    (void)(*conn)->Close();
  }
  shutdown(listener.fd, SHUT_RDWR);
  server.join();
}

}  // namespace
}  // namespace netstack::testing
