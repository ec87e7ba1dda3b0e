// Our server against openssl s_client -tls1_3 with Ed25519, ECDSA and RSA
// certificates: the handshake, ALPN, the hello hook and data both ways.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "openssl_peer.h"
#include "platform/proxy/tls13/server.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;

struct serverCase {
  const char* kind;
  const char* signatureText;  // as s_client reports the peer's signature
};

// Each case gets its own directory, certificate and listener. The listener is open before the
// client starts, so a connection made before the server thread accepts waits in the backlog.
class serverInterop : public ::testing::TestWithParam<serverCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tls13-server-XXXXXX";
    // mkdtemp writes the chosen name into its argument, which therefore has to be a writable
    // array.
    dir_ = ::mkdtemp(tmpl);
    cert_ = makeCertificate(dir_, GetParam().kind);
    ASSERT_FALSE(cert_.certDer.empty()) << "openssl made no certificate";
    listener_ = listenLoopback(port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  certificate cert_;
  int listener_ = -1;
  uint16_t port_ = 0;
};

// The server runs in a thread while the main thread runs s_client to its end. One line goes each
// way: the server reads up to the newline, replies, closes its writing side and drains the
// connection.
TEST_P(serverInterop, HandshakesAndExchangesDataWithSClient) {
  tls::serverConfig config;
  config.identity = {{cert_.certDer}, cert_.keyDer};
  config.alpn = {"http/1.1", "h2"};
  std::string seenName;
  std::vector<std::string> seenAlpn;
  // Only records what the client offered; the identity stays as configured, and the empty error
  // lets the handshake go on.
  config.onClientHello = [&](const tls::clientHelloInfo& hello, tls::serverIdentity&) {
    seenName = hello.serverName;
    seenAlpn = hello.alpn;
    return base::Error();
  };

  // Written by the server thread and read by the main one only after join, so they need no lock.
  std::string received, serverError;
  std::thread server([&] {
    int fd = acceptWithin(listener_);
    if (fd < 0) {
      serverError = "no connection";
      return;
    }
    auto conn = tls::serverHandshake(std::make_unique<socketStream>(fd), config);
    if (!conn) {
      serverError = conn.error().message();
      return;
    }
    // A read may bring only part of the line, so the bytes are gathered until the newline, an
    // error or the end.
    while (received.find('\n') == std::string::npos) {
      uint8_t buf[512];
      auto n = (*conn)->read(buf);
      if (!n || *n == 0) break;
      received.append(reinterpret_cast<char*>(buf), *n);
    }
    const std::string reply = "from-our-server\n";
    (void)(*conn)->writeAll(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    (*conn)->closeWrite();
    // Until s_client answers close_notify or goes.
    uint8_t buf[64];
    while (true) {
      auto n = (*conn)->read(buf);
      if (!n || *n == 0) break;
    }
  });

  const auto input = dir_ / "input";
  std::ofstream(input) << "from-s-client\n";
  tessaline::testbed::ChildSpec spec;
  // -ign_eof keeps s_client connected after its input file ends, so it can still receive the
  // reply; timeout bounds a hung run to 20 s. The ALPN list is in the reverse order of the
  // server's, which makes visible whose preference wins.
  spec.argv = {"timeout",
               "20",
               "openssl",
               "s_client",
               "-tls1_3",
               "-connect",
               "127.0.0.1:" + std::to_string(port_),
               "-servername",
               "tls13.test",
               "-alpn",
               "h2,http/1.1",
               "-ign_eof"};
  int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  spec.stdinFd = in;
  auto out = tessaline::testbed::captureCommand(spec);
  ::close(in);
  // Joined before the first ASSERT: returning from the test with a joinable thread would call
  // std::terminate.
  server.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(serverError, "");
  EXPECT_EQ(received, "from-s-client\n");
  EXPECT_EQ(seenName, "tls13.test");
  // The hook must see the names in the client's order, h2 first, though http/1.1 is chosen.
  EXPECT_EQ(seenAlpn, (std::vector<std::string>{"h2", "http/1.1"}));
  const std::string& text = out->output;
  EXPECT_NE(text.find("from-our-server"), std::string::npos) << text;
  EXPECT_NE(text.find("TLSv1.3"), std::string::npos) << text;
  // Our preference, not the client's.
  EXPECT_NE(text.find("ALPN protocol: http/1.1"), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().signatureText), std::string::npos) << text;
}

// The kind becomes the end of each test's name, as in
// keys/serverInterop.HandshakesAndExchangesDataWithSClient/rsa.
INSTANTIATE_TEST_SUITE_P(keys, serverInterop,
                         ::testing::Values(serverCase{"ed25519", "Peer signature type: ed25519"},
                                           serverCase{"ec", "Peer signature type: ECDSA"},
                                           serverCase{"rsa", "Peer signature type: RSA-PSS"}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace tls13test
