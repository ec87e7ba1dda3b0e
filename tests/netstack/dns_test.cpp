// Names resolved through DNS servers reached over the stack itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/netstack/dns.h"
#include "tests/netstack/kernel_peer.h"

namespace netstack::testing {
namespace {

// Answers for a tiny zone: echo.test has both families, big.test only fits
// over TCP, everything else does not exist.
std::vector<uint8_t> answer(const uint8_t* q, size_t n, bool overTcp) {
  if (n < 17) return {};
  size_t pos = 12;
  std::string name;
  while (pos < n && q[pos] != 0) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + pos + 1), q[pos]);
    pos += 1 + q[pos];
  }
  pos += 1;
  if (pos + 4 > n) return {};
  uint16_t qtype = uint16_t(q[pos] << 8 | q[pos + 1]);
  pos += 4;
  std::vector<uint8_t> r(q, q + pos);
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
  std::vector<std::vector<uint8_t>> rdata;
  if (name == "echo.test" || (name == "big.test" && overTcp)) {
    if (qtype == dns::kTypeA) rdata.push_back({10, 77, 0, 1});
    if (qtype == dns::kTypeAAAA && name == "echo.test") {
      rdata.push_back({0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    }
  } else if (name == "big.test") {
    r[2] |= 0x02;  // truncated
  } else {
    r[3] |= 3;  // no such name
  }
  r[7] = uint8_t(rdata.size());
  for (auto& d : rdata) {
    r.insert(r.end(), {0xc0, 0x0c, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1, 0, 0, 0, 60, 0,
                       uint8_t(d.size())});
    r.insert(r.end(), d.begin(), d.end());
  }
  return r;
}

class KernelDns {
 public:
  explicit KernelDns(const KernelPeer& peer) {
    udp_ = kernelUdp(peer, "10.77.0.1:53");
    tcp_ = kernelListen(peer, "10.77.0.1:53");
    timeval tv{0, 100000};
    setsockopt(udp_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(tcp_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    udpThread_ = std::thread([this] {
      uint8_t buf[1500];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        auto r = answer(buf, size_t(n), false);
        sendto(udp_.fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    tcpThread_ = std::thread([this] {
      while (!stop_) {
        Fd c(accept(tcp_.fd, nullptr, nullptr));
        if (c.fd < 0) continue;
        uint8_t buf[1500];
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_WAITALL);
        if (n < 2) continue;
        auto r = answer(buf + 2, size_t(n - 2), true);
        std::vector<uint8_t> framed{uint8_t(r.size() >> 8), uint8_t(r.size())};
        framed.insert(framed.end(), r.begin(), r.end());
        sendAllFd(c.fd, framed);
      }
    });
  }
  ~KernelDns() {
    stop_ = true;
    udpThread_.join();
    tcpThread_.join();
  }

 private:
  Fd udp_, tcp_;
  std::atomic<bool> stop_{false};
  std::thread udpThread_, tcpThread_;
};

TEST(Dns, NamesResolveThroughTheStacksServers) {
  auto peer = KernelPeer::start(false);
  if (!peer) GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces";
  KernelDns server(*peer);

  auto both = peer->stack().LookupHost(nullptr, "Echo.Test.");
  ASSERT_TRUE(both.ok()) << both.error().message();
  std::vector<std::string> texts;
  for (auto& a : *both) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.77.0.1", "fd77::1"}));

  auto big = peer->stack().LookupHost(nullptr, "big.test");
  ASSERT_TRUE(big.ok()) << big.error().message();
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ((*big)[0].String(), "10.77.0.1");

  auto none = peer->stack().LookupHost(nullptr, "nope.test");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::is(none.error(), dns::errNoSuchHost())) << none.error().message();

  Fd listener = kernelListen(*peer, "10.77.0.1:5007");
  auto conn = peer->stack().DialContext(nullptr, "tcp4", "echo.test:5007");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr().String(), "10.77.0.1:5007");
  EXPECT_EQ((*conn)->LocalAddr().addr.String(), "10.77.0.2");
}

}  // namespace
}  // namespace netstack::testing
