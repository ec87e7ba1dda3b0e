// Two devices over loopback, with in-memory TUNs and a recording relay between them.
#include "platform/wg/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "base/format.h"
#include "tests/wg/harness.h"
#include "tests/wg/test_clocks.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using wgtest::MemTun;

int udpSocket(uint16_t port = 0) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}
uint16_t portOf(int s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Relays between the devices and keeps every datagram it saw, in order.
class Relay {
 public:
  struct Seen {
    bool fromA;
    std::vector<uint8_t> data;
  };
  Relay(uint16_t portB) : portB_(portB) {
    facingA_ = udpSocket();
    facingB_ = udpSocket();
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(facingA_);
    close(facingB_);
  }
  uint16_t portForA() const { return portOf(facingA_); }
  // B sees A at a new address from now on.
  void roam() {
    std::lock_guard lock(mu_);
    int old = facingB_;
    facingB_ = udpSocket();
    close(old);
  }
  uint16_t portForB() {
    std::lock_guard lock(mu_);
    return portOf(facingB_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  void setDrop(bool d) { drop_ = d; }

 private:
  void loop() {
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
      int fb;
      {
        std::lock_guard lock(mu_);
        fb = facingB_;
      }
      pollfd p[2] = {{facingA_, POLLIN, 0}, {fb, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; k++) {
        if (!(p[k].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            recvfrom(p[k].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        std::lock_guard lock(mu_);
        seen_.push_back({k == 0, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        if (drop_) continue;
        if (k == 0) {
          addrA_ = from;
          auto to = loopback(portB_);
          sendto(facingB_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else if (addrA_.sin_port) {
          sendto(facingA_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&addrA_),
                 sizeof addrA_);
        }
      }
    }
  }
  uint16_t portB_;
  int facingA_, facingB_;
  sockaddr_in addrA_{};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::thread thread_;
};

std::map<std::string, std::string> getMap(Device& d) {
  std::map<std::string, std::string> m;
  auto text = d.IpcGet();
  EXPECT_TRUE(text.ok());
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

int64_t stat(Device& d, const std::string& key) {
  auto m = getMap(d);
  return m.count(key) ? std::stoll(m[key]) : -1;
}

template <class TestClock>
struct SideOf {
  Key priv = generatePrivateKey();
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<Device> dev;
  explicit SideOf(uint32_t loadLimit = 64, Logger log = {}) {
    DeviceOptions o;
    o.clock = clock;
    o.handshakeLoadLimit = loadLimit;
    dev = std::make_unique<Device>(tun, newStdNetBind(16), std::move(log), o);
  }
};

using Side = SideOf<wgtest::OffsetClock>;

// A at 10.9.0.1 and B at 10.9.0.2, A's peer endpoint is the relay.
template <class TestClock>
struct PairOf {
  SideOf<TestClock> a, b;
  std::unique_ptr<Relay> relay;
  PairOf(const std::string& awgA = "", const std::string& awgB = "", uint32_t loadLimitB = 64,
         Logger logA = {})
      : a(64, std::move(logA)), b(loadLimitB) {
    EXPECT_FALSE(b.dev->IpcSet("private_key=" + toHex(b.priv) + "\nlisten_port=0\n" + awgB +
                               "public_key=" + toHex(publicKey(a.priv)) +
                               "\nallowed_ip=10.9.0.1/32\nallowed_ip=fd09::1/128\n"));
    EXPECT_FALSE(b.dev->Up());
    relay = std::make_unique<Relay>(b.dev->listenPort());
    EXPECT_FALSE(a.dev->IpcSet(
        base::sprintf("private_key=%s\n%spublic_key=%s\nprotocol_version=1\nendpoint=127.0.0.1:%d\n"
                      "allowed_ip=10.9.0.0/24\n",
                      toHex(a.priv), awgA, toHex(publicKey(b.priv)), relay->portForA())));
    EXPECT_FALSE(a.dev->Up());
  }
  ~PairOf() {
    a.dev->Close();
    b.dev->Close();
  }
  // Sends one packet each way and reports whether both arrived intact.
  bool exchange(const std::vector<uint8_t>& payload, std::chrono::milliseconds limit = 3s) {
    auto ab = wgtest::udpPacket("10.9.0.1", "10.9.0.2", 443, payload);
    a.tun->inject(ab);
    auto got = b.tun->written(limit);
    if (!got || *got != ab) return false;
    auto ba = wgtest::udpPacket("10.9.0.2", "10.9.0.1", 1000, payload);
    b.tun->inject(ba);
    got = a.tun->written(limit);
    return got && *got == ba;
  }
};
using Pair = PairOf<wgtest::OffsetClock>;

TEST(Device, ZeroByteProbeStartsHandshakeAndCountersMatchTheWire) {
  Pair p;
  EXPECT_EQ(stat(*p.a.dev, "last_handshake_time_sec"), 0);
  // The readiness probe: one zero byte to port 443 inside the tunnel.
  ASSERT_TRUE(p.exchange({0}));
  EXPECT_GT(stat(*p.a.dev, "last_handshake_time_sec"), 0);
  EXPECT_TRUE(
      wgtest::eventually([&] { return stat(*p.b.dev, "last_handshake_time_sec") > 0; }, 2s));
  for (size_t size : {1u, 100u, 1392u}) ASSERT_TRUE(p.exchange(std::vector<uint8_t>(size, 0xAB)));

  // A sender counts a datagram just after handing it over, so the counters may trail the wire
  // for a moment.
  int64_t wireAtoB = 0, wireBtoA = 0;
  for (auto& s : p.relay->seen()) (s.fromA ? wireAtoB : wireBtoA) += int64_t(s.data.size());
  EXPECT_TRUE(wgtest::eventually(
      [&] {
        return stat(*p.a.dev, "tx_bytes") == wireAtoB && stat(*p.b.dev, "rx_bytes") == wireAtoB &&
               stat(*p.b.dev, "tx_bytes") == wireBtoA && stat(*p.a.dev, "rx_bytes") == wireBtoA;
      },
      2s))
      << stat(*p.a.dev, "tx_bytes") << "/" << stat(*p.b.dev, "rx_bytes") << "/" << wireAtoB << " "
      << stat(*p.b.dev, "tx_bytes") << "/" << stat(*p.a.dev, "rx_bytes") << "/" << wireBtoA;
  // Plain settings put plain messages on the wire: type bytes 1..4 and zero reserved bytes.
  for (auto& s : p.relay->seen()) {
    ASSERT_GE(s.data.size(), 32u);
    EXPECT_TRUE(s.data[0] >= 1 && s.data[0] <= 4 && !s.data[1] && !s.data[2] && !s.data[3]);
    if (s.data[0] == 1) {
      EXPECT_EQ(s.data.size(), kInitiationSize);
    }
    if (s.data[0] == 2) {
      EXPECT_EQ(s.data.size(), kResponseSize);
    }
    if (s.data[0] == 4) {
      EXPECT_TRUE((s.data.size() - 32) % 16 == 0 || s.data.size() - 32 == 1420);
    }
  }
}

TEST(Device, AmneziaExtensionsCarryTrafficAndShowOnTheWire) {
  struct Case {
    const char* name;
    std::string awg;
  } cases[] = {
      {"junk", "jc=4\njmin=40\njmax=70\n"},
      {"padding", "s1=15\ns2=22\ns3=7\ns4=9\n"},
      {"transport padding beyond the usual room", "s4=3000\n"},
      {"types", "h1=100-199\nh2=200-299\nh3=300-399\nh4=400-4000\n"},
      {"signatures", "i1=<b 0xc0ffee><r 10>\ni3=  <rc 5><t>  \ni5=<rd 2><c>\n"},
      {"all",
       "jc=2\njmin=10\njmax=10\ns1=1\ns2=2\ns3=3\ns4=4\nh1=5\nh2=6\nh3=7\nh4=8-9\ni2=<r 3>\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.awg, c.awg);
    ASSERT_TRUE(p.exchange({1, 2, 3}));
    ASSERT_TRUE(p.exchange(std::vector<uint8_t>(500, 9)));
    Obfuscation o;
    {
      // Read the settings back through the text interface.
      auto m = getMap(*p.a.dev);
      o.jc = m.count("jc") ? uint32_t(std::stoul(m["jc"])) : 0;
      o.jmin = m.count("jmin") ? uint32_t(std::stoul(m["jmin"])) : 0;
      o.jmax = m.count("jmax") ? uint32_t(std::stoul(m["jmax"])) : 0;
      for (int k = 0; k < 4; k++) {
        std::string key = base::sprintf("s%d", k + 1), hk = base::sprintf("h%d", k + 1);
        if (m.count(key)) o.s[size_t(k)] = uint32_t(std::stoul(m[key]));
        if (m.count(hk)) o.h[size_t(k)] = *parseHeaderRange(m[hk]);
      }
    }
    auto seen = p.relay->seen();
    // From A, before its first initiation: the signatures, then the junk.
    size_t k = 0;
    std::vector<size_t> sigSizes;
    for (int s = 0; s < 5; s++) {
      std::string key = base::sprintf("i%d", s + 1);
      auto at = c.awg.find(key + "=");
      if (at == std::string::npos) continue;
      auto line = c.awg.substr(at + 3, c.awg.find('\n', at) - at - 3);
      sigSizes.push_back(
          parseSignature(line.substr(line.find('<'), line.rfind('>') - line.find('<') + 1))
              ->size());
    }
    for (size_t sz : sigSizes) {
      ASSERT_LT(k, seen.size());
      EXPECT_TRUE(seen[k].fromA);
      EXPECT_EQ(seen[k].data.size(), sz);
      k++;
    }
    for (uint32_t j = 0; j < o.jc; j++, k++) {
      ASSERT_LT(k, seen.size());
      EXPECT_GE(seen[k].data.size(), o.jmin);
      EXPECT_LE(seen[k].data.size(), o.jmax);
    }
    ASSERT_LT(k, seen.size());
    size_t off;
    EXPECT_EQ(o.classify(seen[k].data.data(), seen[k].data.size(), off), kInitiation);
    // Every message after that is one of ours, with its padding and a type value in range.
    int kinds[4] = {};
    for (; k < seen.size(); k++) {
      int kind = o.classify(seen[k].data.data(), seen[k].data.size(), off);
      ASSERT_GE(kind, 0) << "datagram " << k << " of " << seen[k].data.size() << " bytes";
      EXPECT_EQ(off, o.s[size_t(kind)]);
      kinds[kind]++;
    }
    EXPECT_GT(kinds[kResponse], 0);
    EXPECT_GT(kinds[kTransport], 0);
  }
}

TEST(Device, DifferentAmneziaValuesDoNotInteroperate) {
  struct Case {
    const char* name;
    std::string a, b;
  } cases[] = {
      {"initiation padding", "s1=10\n", ""},
      {"response padding", "s2=10\n", ""},
      {"transport padding", "s4=10\n", ""},
      {"initiation type", "h1=77\n", ""},
      {"response type", "h2=77\n", ""},
      {"transport type", "h4=77\n", ""},
      {"disjoint ranges", "h1=10-20\n", "h1=21-30\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.a, c.b);
    EXPECT_FALSE(p.exchange({1}, 700ms));
  }
  // Junk and signatures are extras a plain receiver drops: they do not break the tunnel.
  Pair p("jc=3\njmin=5\njmax=50\ni1=<b 0x01020304>\n", "");
  EXPECT_TRUE(p.exchange({1}));
}

TEST(Device, IpcSetRefusesMalformedTextAndKeepsTheOldState) {
  Side s;
  Key peer = publicKey(generatePrivateKey());
  ASSERT_FALSE(s.dev->IpcSet("private_key=" + toHex(s.priv) +
                             "\njc=3\njmin=1\njmax=9\npublic_key=" + toHex(peer) +
                             "\nendpoint=127.0.0.1:9\nallowed_ip=10.1.0.0/16\n"));
  auto before = s.dev->IpcGet();
  ASSERT_TRUE(before.ok());
  const char* bad[] = {
      "listen_port=70000\n",
      "listen_port=abc\n",
      "private_key=12\n",
      "jc=-1\n",
      "jc=1000\n",
      "jmin=50\njmax=10\n",
      "s1=70000\n",
      "h1=5-1\n",
      "h1=x\n",
      "h1=2\n",  // the plain value of h2
      "h1=1-10\nh2=5-20\n",
      "i1=<b 0xabc>\n",
      "i2=<q 1>\n",
      "i3=<r 99999>\n",
      "bogus=1\n",
      "no equals sign\n",
      "public_key=zz\n",
      "replace_peers=false\n",
      "public_key=%P\nendpoint=example.com:51820\n",
      "public_key=%P\nendpoint=1.2.3.4\n",
      "public_key=%P\nallowed_ip=10.0.0.0/33\n",
      "public_key=%P\nallowed_ip=fd00::/129\n",
      "public_key=%P\nprotocol_version=2\n",
      "public_key=%P\npersistent_keepalive_interval=65536\n",
      "public_key=%P\npreshared_key=00\n",
      "public_key=%P\nlisten_port=1\n",
      "public_key=%P\nallowed_ip=10.2.0.0/16\nbad line\n",
  };
  for (const char* b : bad) {
    std::string text = b;
    if (auto at = text.find("%P"); at != std::string::npos) text.replace(at, 2, toHex(peer));
    // A good change ahead of the bad line must not be applied either.
    auto err = s.dev->IpcSet("listen_port=1234\n" + text);
    EXPECT_TRUE(err) << text;
    auto after = s.dev->IpcGet();
    EXPECT_EQ(*after, *before) << text;
  }
}

TEST(Device, TakesTheBringUpTextsAsTheyAreWritten) {
  // Every AmneziaWG line present, zero and empty values meaning plain, an i-line with blanks.
  Key server = publicKey(generatePrivateKey());
  struct Case {
    const char* name;
    std::string awg;
    bool plain;
  } cases[] = {
      {"defaults", "jc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=\nh2=\nh3=\nh4=\n", true},
      {"set",
       "jc=4\njmin=40\njmax=70\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni3=  <b 0x01>  \n",
       false},
      {"none", "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s;
    ASSERT_FALSE(s.dev->IpcSet("private_key=" + toHex(s.priv) + "\n" + c.awg +
                               "public_key=" + toHex(server) +
                               "\nprotocol_version=1\nendpoint=127.0.0.1:9\n"
                               "persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_FALSE(s.dev->Up());
    auto text = *s.dev->IpcGet();
    EXPECT_EQ(text.find("jc=") == std::string::npos, c.plain) << text;
    EXPECT_NE(text.find("persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"),
              std::string::npos);
    if (!c.plain) {
      EXPECT_NE(text.find("i3=<b 0x01>\n"), std::string::npos) << text;
    }
    s.dev->Close();
  }
}

TEST(Device, IpcSetAndGetFollowTheTextInterface) {
  Side s;
  Key p1 = publicKey(generatePrivateKey()), p2 = publicKey(generatePrivateKey()),
      psk = generatePrivateKey();
  ASSERT_FALSE(s.dev->IpcSet(base::sprintf(
      "private_key=%s\nlisten_port=0\njc=1\njmin=2\njmax=3\ns1=4\ns2=5\ns3=6\ns4=7\nh1=10-20\nh2="
      "30\n"
      "h3=\nh4=\ni1= <b 0x0102> \npublic_key=%s\npreshared_key=%s\nprotocol_version=1\n"
      "endpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\n"
      "allowed_ip=10.1.2.3/32\nallowed_ip=fd00::/64\npublic_key=%s\nallowed_ip=10.1.0.0/16\n",
      toHex(s.priv), toHex(p1), toHex(psk), toHex(p2))));
  auto text = s.dev->IpcGet();
  ASSERT_TRUE(text.ok());
  std::string expected = base::sprintf(
      "private_key=%s\nlisten_port=0\njc=1\njmin=2\njmax=3\ns1=4\ns2=5\ns3=6\ns4=7\nh1=10-20\n"
      "h2=30\nh3=3\nh4=4\ni1=<b 0x0102>\npublic_key=%s\npreshared_key=%s\nprotocol_version=1\n"
      "endpoint=[fd00::1]:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
      "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\n"
      "allowed_ip=10.1.2.3/32\nallowed_ip=fd00::/64\npublic_key=%s\npreshared_key=%s\n"
      "protocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
      "rx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n",
      toHex(s.priv), toHex(p1), toHex(psk), toHex(p2), std::string(64, '0'));
  EXPECT_EQ(*text, expected);

  // replace_allowed_ips, update_only of an unknown peer, removal, replace_peers.
  Key p3 = publicKey(generatePrivateKey());
  ASSERT_FALSE(s.dev->IpcSet(base::sprintf(
      "public_key=%s\nreplace_allowed_ips=true\nallowed_ip=192.168.0.0/24\npublic_key=%s\n"
      "update_only=true\nallowed_ip=1.1.1.1/32\npublic_key=%s\nremove=true\n",
      toHex(p1), toHex(p3), toHex(p2))));
  auto m = getMap(*s.dev);
  text = s.dev->IpcGet();
  EXPECT_EQ(text->find(toHex(p2)), std::string::npos);
  EXPECT_EQ(text->find(toHex(p3)), std::string::npos);
  EXPECT_NE(text->find("allowed_ip=192.168.0.0/24\n"), std::string::npos);
  EXPECT_EQ(text->find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
  ASSERT_FALSE(s.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(s.dev->IpcGet()->find("public_key="), std::string::npos);

  // The control socket framing.
  EXPECT_EQ(s.dev->handleControlRequest("set=1\nbogus=1\n\n"), "errno=-22\n\n");
  std::string got = s.dev->handleControlRequest("get=1\n\n");
  EXPECT_EQ(got.substr(got.size() - 9), "errno=0\n\n");
  s.dev->Close();
  s.dev->Close();
  // Closing wipes the keys.
  EXPECT_EQ(s.dev->IpcGet()->find("private_key="), std::string::npos);
  EXPECT_TRUE(s.dev->Up());
}

std::vector<uint8_t> udp6Packet(const std::string& src, const std::string& dst,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(48 + payload.size(), 0);
  p[0] = 0x60;
  size_t plen = 8 + payload.size();
  p[4] = uint8_t(plen >> 8);
  p[5] = uint8_t(plen);
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src.c_str(), p.data() + 8);
  inet_pton(AF_INET6, dst.c_str(), p.data() + 24);
  p[43] = 53;
  p[44] = uint8_t(plen >> 8);
  p[45] = uint8_t(plen);
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  return p;
}

TEST(Device, IPv6InsideAndOutside) {
  // IPv6 endpoints on ::1 and IPv6 packets inside, routed by their prefixes.
  Side a, b;
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + toHex(b.priv) + "\npublic_key=" +
                             toHex(publicKey(a.priv)) + "\nallowed_ip=fd09::1/128\n"));
  ASSERT_FALSE(b.dev->Up());
  ASSERT_FALSE(a.dev->IpcSet(
      base::sprintf("private_key=%s\npublic_key=%s\nendpoint=[::1]:%d\nallowed_ip=fd09::/64\n",
                    toHex(a.priv), toHex(publicKey(b.priv)), b.dev->listenPort())));
  ASSERT_FALSE(a.dev->Up());
  auto ab = udp6Packet("fd09::1", "fd09::2", {1, 2, 3});
  a.tun->inject(ab);
  auto got = b.tun->written(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ab);
  auto ba = udp6Packet("fd09::2", "fd09::1", {4});
  b.tun->inject(ba);
  got = a.tun->written(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ba);
  EXPECT_EQ(getMap(*b.dev)["endpoint"], base::sprintf("[::1]:%d", a.dev->listenPort()));
  // A packet from an address the peer is not allowed is dropped.
  // B delivers to any destination; what it checks is the source.
  a.tun->inject(udp6Packet("fd09::1", "fd09::3", {5}));
  ASSERT_TRUE(b.tun->written(2s));
  a.tun->inject(udp6Packet("fd09::7", "fd09::2", {6}));
  EXPECT_EQ(b.tun->written(300ms), std::nullopt);
  a.dev->Close();
  b.dev->Close();
}

TEST(Device, ReplayedAndMalformedDatagramsAreDropped) {
  Pair p;
  ASSERT_TRUE(p.exchange({7, 7, 7}));
  // Replay every datagram A sent, straight to B.
  int s = udpSocket();
  auto to = loopback(p.b.dev->listenPort());
  auto rx = stat(*p.b.dev, "rx_bytes");
  auto seen = p.relay->seen();
  for (auto& d : seen)
    if (d.fromA)
      sendto(s, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Random datagrams of every size, and real messages with one byte changed (fixed seed).
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (int k = 0; k < 3000; k++) {
    if (k % 2 == 0) {
      buf.resize(rng() % 1600);
      for (auto& c : buf) c = uint8_t(rng());
      if (!buf.empty() && k % 4 == 0)
        buf[0] = uint8_t(1 + rng() % 4), buf.resize(std::max<size_t>(buf.size(), 4));
      if (buf.size() >= 4 && k % 8 == 0) {
        buf[1] = buf[2] = buf[3] = 0;
      }
    } else {
      buf = seen[size_t(rng()) % seen.size()].data;
      buf[size_t(rng()) % buf.size()] ^= uint8_t(1 + rng() % 255);
      if (rng() % 4 == 0) buf.resize(size_t(rng()) % buf.size());
    }
    sendto(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(s);
  // None of it reached B's TUN or its counters, and the tunnel still works.
  ASSERT_TRUE(p.exchange({8}));
  EXPECT_EQ(p.b.tun->written(200ms), std::nullopt);
  auto afterSeen = p.relay->seen();
  int64_t newFromA = 0;
  for (size_t k = seen.size(); k < afterSeen.size(); k++)
    if (afterSeen[k].fromA) newFromA += int64_t(afterSeen[k].data.size());
  EXPECT_EQ(stat(*p.b.dev, "rx_bytes"), rx + newFromA);
}

TEST(Device, CookieReplyUnderLoad) {
  // B is always under load: it answers a first initiation with a cookie reply. The clocks stand
  // still unless moved, so A retries only when the test says, once it has taken the cookie in.
  base::Channel<std::string> taken(16);
  Logger log{LogLevel::verbose, "", [&](const std::string& line) {
               if (line.find("took a cookie reply") != std::string::npos) taken.trySend(line);
             }};
  PairOf<wgtest::ManualClock> p("s3=5\nh3=33\n", "s3=5\nh3=33\n", 0, log);
  Obfuscation o;
  o.s[2] = 5;
  o.h[2] = HeaderRange{33, 33};
  auto cookieReplies = [&] {
    int n = 0;
    size_t off;
    for (auto& s : p.relay->seen())
      n += !s.fromA && o.classify(s.data.data(), s.data.size(), off) == kCookieReply;
    return n;
  };
  auto ab = wgtest::udpPacket("10.9.0.1", "10.9.0.2", 443, {0});
  p.a.tun->inject(ab);
  ASSERT_TRUE(taken.recvFor(3s));
  EXPECT_EQ(cookieReplies(), 1);
  EXPECT_EQ(stat(*p.a.dev, "last_handshake_time_sec"), 0);
  // The retry after the rekey timeout carries the cookie and is answered, not sent another.
  p.a.clock->advance(6s);
  auto got = p.b.tun->written(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ab);
  EXPECT_EQ(cookieReplies(), 1);
}

TEST(Device, HandshakeRetriesWithJitterThenGivesUp) {
  Pair p;
  p.relay->setDrop(true);
  auto initiations = [&] {
    int n = 0;
    for (auto& s : p.relay->seen()) n += s.fromA && s.data[0] == 1;
    return n;
  };
  p.a.tun->inject(wgtest::udpPacket("10.9.0.1", "10.9.0.2", 443, {0}));
  ASSERT_TRUE(wgtest::eventually([&] { return initiations() == 1; }, 2s));
  // A retry 5 s (plus a jitter below a third of a second) after each attempt, for 90 s, then
  // silence.
  for (int k = 2; k <= 19; k++) {
    p.a.clock->advance(6s);
    ASSERT_TRUE(wgtest::eventually([&] { return initiations() == k; }, 2s)) << k;
  }
  p.a.clock->advance(30s);
  EXPECT_FALSE(wgtest::eventually([&] { return initiations() > 19; }, 300ms));
  // The queued packet was dropped with the attempts: a new packet starts over.
  p.relay->setDrop(false);
  ASSERT_TRUE(p.exchange({9}));
}

TEST(Device, TimersRekeyKeepaliveAndRoaming) {
  // Both clocks stand still unless moved; each move returns once the timers ran at the new time.
  PairOf<wgtest::ManualClock> p;
  ASSERT_TRUE(p.exchange({1}));
  auto first = p.relay->seen().size();
  // Data received and nothing sent back for 10 s: a keepalive of 32 bytes.
  auto ab = wgtest::udpPacket("10.9.0.1", "10.9.0.2", 5, {1});
  p.a.tun->inject(ab);
  ASSERT_TRUE(p.b.tun->written(2s));
  auto rxA = stat(*p.a.dev, "rx_bytes");
  p.b.clock->advance(11s);
  ASSERT_TRUE(wgtest::eventually([&] { return stat(*p.a.dev, "rx_bytes") == rxA + 32; }, 3s));

  // After 120 s the initiator starts a new handshake with the next packet.
  auto countInitiations = [&] {
    int n = 0;
    auto seen = p.relay->seen();
    for (size_t k = first; k < seen.size(); k++) n += seen[k].fromA && seen[k].data[0] == 1;
    return n;
  };
  EXPECT_EQ(countInitiations(), 0);
  // Only A's clock moves, so that B does not start a handshake of its own at the same moment.
  p.a.clock->advance(121s);
  EXPECT_EQ(countInitiations(), 0);
  ASSERT_TRUE(p.exchange({2}));
  ASSERT_TRUE(wgtest::eventually([&] { return countInitiations() == 1; }, 3s));
  ASSERT_TRUE(p.exchange({3}));
  EXPECT_EQ(countInitiations(), 1);

  // B follows A to its new address.
  p.relay->roam();
  ASSERT_TRUE(p.exchange({4}));
  EXPECT_EQ(getMap(*p.b.dev)["endpoint"], base::sprintf("127.0.0.1:%d", p.relay->portForB()));

  // Without traffic for 3 x 180 s the keys are wiped: the next packet needs a new handshake.
  int before = countInitiations();
  p.b.clock->advance(1s);  // past the responder's limit of one initiation per 20 ms
  p.a.clock->advance(600s);
  ASSERT_TRUE(p.exchange({5}));
  EXPECT_GT(countInitiations(), before);
}

}  // namespace
}  // namespace wg
