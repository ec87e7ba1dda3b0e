// The QUIC client against Debian's ngtcp2 example server: TLS 1.3 with the
// certificate pin, HTTP/3 authentication, and Salamander against a peer that
// does not speak it.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "platform/proxy/hysteria2/outbound.h"
#include "platform/proxy/hysteria2/quic_client.h"
#include "platform/proxy/hysteria2/salamander.h"
#include "platform/proxy/hysteria2/wire.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socket.h"
#include "testbed/topology/child_process.h"
#include "tests/proxy/peers.h"

namespace tessaline::proxy::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SHA-256 of the DER inside a PEM certificate.
std::string pemCertificateDigest(const std::string& pem) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  gnutls_datum_t der{};
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &der) != 0) return "";
  std::string digest = base::sha256Hex(std::span<const uint8_t>(der.data, der.size));
  gnutls_free(der.data);
  return digest;
}

// An HTTP/3 request written by hand on a raw stream: QPACK from the static
// table alone, then the body in DATA frames.
bytes http3Request(const std::string& path, const bytes& body) {
  // No dynamic table; POST, https; :authority and :path as literal values.
  std::string authority = "peer.test";
  std::string text = std::string("\x00\x00\xd4\xd7\x50", 5) + char(authority.size()) + authority +
                     "\x51" + char(path.size()) + path;
  bytes block(text.begin(), text.end());
  bytes out;
  appendVarint(out, 0x01);
  appendVarint(out, block.size());
  out.insert(out.end(), block.begin(), block.end());
  for (size_t at = 0; at < body.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, body.size() - at);
    appendVarint(out, 0x00);
    appendVarint(out, n);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// The DATA payload of an HTTP/3 response; other frames are skipped.
std::optional<bytes> http3Body(std::span<const uint8_t> in) {
  bytes body;
  while (!in.empty()) {
    auto type = readVarint(in);
    if (!type.value) return std::nullopt;
    auto len = readVarint(in.subspan(type.used));
    if (!len.value) return std::nullopt;
    size_t head = type.used + len.used;
    if (in.size() - head < *len.value) return std::nullopt;
    if (*type.value == 0x00)
      body.insert(body.end(), in.begin() + static_cast<std::ptrdiff_t>(head),
                  in.begin() + static_cast<std::ptrdiff_t>(head + *len.value));
    in = in.subspan(head + *len.value);
  }
  return body;
}

bytes randomBytes(size_t n, uint32_t seed) {
  bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

uint16_t freeUdpPort() {
  auto s = openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
  if (!s) return 0;
  auto at = localEndpoint(s->get());
  return at ? at->port : 0;
}

// Between the client and the server: takes Salamander off what the client
// sends and puts it on what the server answers, counting what it saw.
class SalamanderRelay {
 public:
  struct Seen {
    size_t fromClient = 0;
    size_t largestWire = 0;
  };

  SalamanderRelay(uint16_t serverPort, const std::string& password)
      : mask_(*salamander::make(password)) {
    auto front = openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
    auto back = openUdp({base::ipAddress::v4(127, 0, 0, 1), 0});
    front_ = std::move(*front);
    back_ = std::move(*back);
    win::INT len = 0;
    auto ss = toSockaddr({base::ipAddress::v4(127, 0, 0, 1), serverPort}, len);
    win::connect(back_.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len);
    thread_ = std::thread([this] { run(); });
  }
  ~SalamanderRelay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return localEndpoint(front_.get())->port; }
  Seen seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    win::SOCKADDR_STORAGE client{};
    win::INT clientLen = 0;
    while (!stop_) {
      win::WSAPOLLFD fds[2] = {{front_.get(), win::POLLIN, 0}, {back_.get(), win::POLLIN, 0}};
      if (win::WSAPoll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & win::POLLIN) {
        win::INT fromLen = sizeof client;
        win::INT n = win::recvfrom(front_.get(), reinterpret_cast<char*>(buf.data()),
                                   static_cast<win::INT>(buf.size()), 0,
                                   reinterpret_cast<win::SOCKADDR*>(&client), &fromLen);
        if (n > 0) {
          clientLen = fromLen;
          {
            std::lock_guard lk(mu_);
            ++seen_.fromClient;
            seen_.largestWire = std::max(seen_.largestWire, static_cast<size_t>(n));
          }
          if (auto plain = mask_.deobfuscate({buf.data(), static_cast<size_t>(n)}))
            win::send(back_.get(), reinterpret_cast<const char*>(plain->data()),
                      static_cast<win::INT>(plain->size()), 0);
        }
      }
      if (fds[1].revents & win::POLLIN) {
        win::INT n = win::recv(back_.get(), reinterpret_cast<char*>(buf.data()),
                               static_cast<win::INT>(buf.size()), 0);
        if (n > 0 && clientLen > 0) {
          auto wire = mask_.obfuscate({buf.data(), static_cast<size_t>(n)});
          win::sendto(front_.get(), reinterpret_cast<const char*>(wire.data()),
                      static_cast<win::INT>(wire.size()), 0,
                      reinterpret_cast<const win::SOCKADDR*>(&client), clientLen);
        }
      }
    }
  }

  salamander mask_;
  Socket front_, back_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Seen seen_;
  std::thread thread_;
};

// gtlsserver on 127.0.0.1 with a certificate made for the test; its HTTP/3
// answers 404 for the authentication request (no such document).
class PeerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    dir_ = fs::temp_directory_path() /
           ("tsl-quic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "htdocs");
    auto made = testbed::runCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(),
         "-days", "2", "-subj", "/CN=peer.test"});
    ASSERT_TRUE(made.ok()) << made.error().message();
    pin_ = pemCertificateDigest(readFile(dir_ / "cert.pem"));
    ASSERT_EQ(pin_.size(), 64u);
    // The port was free a moment ago; another program may take it first,
    // so a server that could not bind is started again on another.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) startServer();
    ASSERT_TRUE(server_.has_value()) << "gtlsserver did not bind a port";
  }

  void startServer() {
    port_ = freeUdpPort();
    ASSERT_NE(port_, 0);
    auto child = testbed::ChildProcess::start(
        {{"gtlsserver", "-q", "-d", (dir_ / "htdocs").string(), "127.0.0.1", std::to_string(port_),
          (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()},
         "",
         {},
         -1,
         -1,
         -1});
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Ready once its socket is bound; bounded, never a fixed sleep.
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto owner = udpOwner({base::ipAddress::v4(127, 0, 0, 1), port_});
      if (owner.ok() && *owner == static_cast<uint32_t>(child->pid())) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "gtlsserver did not bind its port";
      if (child->waitFor(10ms).has_value()) return;  // it exited: the port was taken
    }
    server_.emplace(std::move(*child));
  }

  void TearDown() override {
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    win::WSACleanup();
  }

  quicOptions options() const {
    quicOptions o;
    o.server = {base::ipAddress::v4(127, 0, 0, 1), port_};
    o.serverName = "peer.test";
    o.pin = pin_;
    o.auth = "secret";
    return o;
  }

  static base::Result<std::shared_ptr<quicClient>> connect(const quicOptions& o,
                                                           std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::withTimeout(base::background(), limit);
    auto c = quicClient::connect(o, nullptr, ctx);
    cancel();
    return c;
  }

  fs::path dir_;
  std::string pin_;
  uint16_t port_ = 0;
  std::optional<testbed::ChildProcess> server_;
};

TEST_F(PeerServer, TheRightPinCompletesTheHandshakeAndANon233AnswerFailsAuthentication) {
  auto c = connect(options(), 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "authentication failed: the server answered status 404");
}

TEST_F(PeerServer, TheServerNameDoesNotMatterOnlyThePinDoes) {
  quicOptions o = options();
  o.serverName = "another.example";
  auto c = connect(o, 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "authentication failed: the server answered status 404");
}

TEST_F(PeerServer, AnotherPinRefusesTheHandshake) {
  quicOptions o = options();
  o.pin = base::sha256Hex(std::string_view("another certificate"));
  auto c = connect(o, 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the server's certificate does not match the pin");
}

TEST_F(PeerServer, SalamanderAgainstAPlainPeerEndsWithinTheHandshakeLimit) {
  quicOptions o = options();
  o.salamanderPassword = "obfuscated";
  auto start = std::chrono::steady_clock::now();
  auto c = connect(o, 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "QUIC handshake: context deadline exceeded");
  EXPECT_LT(took, 1500ms + 3s);
}

// Streams beside HTTP/3 carry bytes both ways under flow control: a request
// larger than the send window goes up, a document larger than the receive
// window comes down, byte for byte.
TEST_F(PeerServer, RawStreamsCarryDataBothWaysBeyondTheWindows) {
  bytes document = randomBytes(9 << 20, 7);
  {
    std::ofstream out(dir_ / "htdocs" / "big", std::ios::binary);
    out.write(reinterpret_cast<const char*>(document.data()),
              static_cast<std::streamsize>(document.size()));
  }
  auto [ctx, cancel] = base::withTimeout(base::background(), 60s);
  auto c = quicClient::start(options(), nullptr, ctx);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE((*c)->authError().isNil());
  auto s = (*c)->openStream(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto link = abortOnDone(ctx, **s);
  ASSERT_TRUE((*s)->writeAll(http3Request("/big", randomBytes(5 << 20, 3))).isNil());
  (*s)->closeWrite();
  bytes in;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = (*s)->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  link.reset();
  cancel();
  auto body = http3Body(in);
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), document.size());
  EXPECT_TRUE(*body == document);
  EXPECT_TRUE((*c)->alive());
}

// Two idle connections with the same short idle limit, the older one
// sending keep-alives: when the younger one ends of idleness, the older one
// has outlived the limit and still stands.
TEST_F(PeerServer, KeepAlivesHoldAnIdleConnectionPastTheIdleLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool plainEnded = false;
  quicOptions kept = options();
  kept.keepAlive = 150ms;
  kept.idleTimeout = 1s;
  quicOptions plain = options();
  plain.keepAlive = 0ms;
  plain.idleTimeout = 1s;
  plain.onClosed = [&] {
    std::lock_guard lk(mu);
    plainEnded = true;
    cv.notify_all();
  };
  auto [ctx, cancel] = base::withTimeout(base::background(), 10s);
  auto a = quicClient::start(kept, nullptr, ctx);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = quicClient::start(plain, nullptr, ctx);
  ASSERT_TRUE(b.ok()) << b.error().message();
  cancel();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return plainEnded; }));
  }
  EXPECT_EQ((*b)->error().message(), "the connection was idle too long");
  EXPECT_TRUE((*a)->alive()) << (*a)->error().message();
}

// Through the engine: the type registers, loads and dials, and the SOCKS
// client gets a failure reply when the server refuses authentication.
TEST_F(PeerServer, TheEngineRepliesFailureWhenAuthenticationFails) {
  registerHysteriaOutbound();
  uint16_t socksPort = proxytest::freePort();
  nlohmann::json doc = {
      {"inbounds",
       {{{"tag", "socks-in"},
         {"listen", "127.0.0.1"},
         {"port", socksPort},
         {"protocol", "socks"},
         {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}}}}},
      {"outbounds",
       {{{"tag", "hysteria2-out"},
         {"protocol", "hysteria"},
         {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", port_}}},
         {"streamSettings",
          {{"network", "hysteria"},
           {"security", "tls"},
           {"tlsSettings", {{"serverName", "peer.test"}, {"pinnedPeerCertSha256", pin_}}},
           {"hysteriaSettings", {{"version", 2}, {"auth", "secret"}}}}}}}}};
  auto inst = createFromJson(doc.dump());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->start().isNil());
  proxytest::Client client(socksPort);
  ASSERT_TRUE(client.connected());
  int reply = proxytest::socksRequest(client, 1, proxytest::ipv4Address("192.0.2.80", 7007));
  EXPECT_GT(reply, 0);
  EXPECT_TRUE((*inst)->close().isNil());
}

// Salamander both ways: the relay unmasks for a plain server, and the
// client's full packets with their salt stay within the plain size.
TEST_F(PeerServer, SalamanderMasksBothWays) {
  bytes document = randomBytes(300 << 10, 11);
  {
    std::ofstream out(dir_ / "htdocs" / "doc", std::ios::binary);
    out.write(reinterpret_cast<const char*>(document.data()),
              static_cast<std::streamsize>(document.size()));
  }
  SalamanderRelay relay(port_, "obfuscated");
  quicOptions o = options();
  o.server.port = relay.port();
  o.salamanderPassword = "obfuscated";
  auto [ctx, cancel] = base::withTimeout(base::background(), 30s);
  auto c = quicClient::start(o, nullptr, ctx);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->authError().message(), "authentication failed: the server answered status 404");
  auto s = (*c)->openStream(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto link = abortOnDone(ctx, **s);
  ASSERT_TRUE((*s)->writeAll(http3Request("/doc", randomBytes(1 << 20, 5))).isNil());
  (*s)->closeWrite();
  bytes in;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = (*s)->read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  link.reset();
  cancel();
  auto body = http3Body(in);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(*body == document);
  auto seen = relay.seen();
  EXPECT_GT(seen.fromClient, 500u);
  // A full packet with its salt is as large as a plain client's on IPv4.
  EXPECT_EQ(seen.largestWire, 1252u);
}

}  // namespace
}  // namespace tessaline::proxy::hysteria2
