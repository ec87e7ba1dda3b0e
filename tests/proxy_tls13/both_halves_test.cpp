// Our client against our server: the Ed25519 CertificateVerify a REALITY
// server sends (which the chrome hello does not list), the hello hook making
// the certificate, and a signature by a key not the certificate's.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "openssl_peer.h"
#include "platform/proxy/tls13/client.h"
#include "platform/proxy/tls13/server.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;

// The directory and both certificates are made once for the suite and only read by the tests. Each
// test builds its own configs and hands them to run.
class bothHalves : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tls13-both-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ed_ = makeCertificate(dir_, "ed25519");
    ec_ = makeCertificate(dir_, "ec");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // A fatal failure here skips the test body, so a missing certificate is reported as such and not
  // as a puzzling handshake error.
  void SetUp() override {
    ASSERT_FALSE(ed_.certDer.empty());
    ASSERT_FALSE(ec_.certDer.empty());
  }

  // Both results start out as errors, so a side that never ran cannot pass for a success.
  struct outcome {
    base::Result<std::unique_ptr<tls::connection>> client = base::newError("not run");
    base::Result<std::unique_ptr<tls::connection>> server = base::newError("not run");
  };

  // Runs both handshakes over a socket pair. Each side waits for the other's messages, so the
  // server needs a thread of its own. The two threads write different members of the outcome, and
  // the join comes before anyone reads them; it also keeps the configs alive for as long as the
  // server uses them.
  static outcome run(const tls::clientConfig& cc, const tls::serverConfig& sc) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    outcome o;
    std::thread server(
        [&] { o.server = tls::serverHandshake(std::make_unique<socketStream>(fds[1]), sc); });
    o.client = tls::clientHandshake(std::make_unique<socketStream>(fds[0]), cc);
    // A failed client has closed its end, so the server's read ends too.
    server.join();
    return o;
  }

  static void send(tls::connection& c, const std::string& text) {
    // An Error tests true when something went wrong, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(c.writeAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  // Gathers reads until n bytes are in, since one write may arrive in several pieces. An end or an
  // error stops it early, and the short string then fails the caller's comparison.
  static std::string receive(tls::connection& c, size_t n) {
    std::string out;
    while (out.size() < n) {
      uint8_t buf[4096];
      auto got = c.read(buf);
      if (!got || *got == 0) break;
      out.append(reinterpret_cast<char*>(buf), *got);
    }
    return out;
  }

  static inline std::filesystem::path dir_;
  static inline certificate ed_, ec_;
};

TEST_F(bothHalves, AnEd25519CertificateMadeForTheHelloIsAccepted) {
  tls::clientConfig cc;
  cc.serverName = "tls13.test";
  bytes verifiedLeaf;
  uint16_t verifiedScheme = 0;
  cc.verifier = [&](const tls::certificateContext& ctx) {
    verifiedLeaf = ctx.chain.front();
    verifiedScheme = ctx.signatureScheme;
    return base::Error();
  };
  tls::serverConfig sc;
  // The configured identity is the EC one and the hook puts the Ed25519 one in its place. Finding
  // the Ed25519 leaf in the verifier therefore proves that the hook's choice was used.
  sc.identity = {{ec_.certDer}, ec_.keyDer};
  sc.alpn = {"h2"};
  std::string hookName;
  sc.onClientHello = [&](const tls::clientHelloInfo& hello, tls::serverIdentity& id) {
    hookName = hello.serverName;
    id = {{ed_.certDer}, ed_.keyDer};
    return base::Error();
  };
  auto o = run(cc, sc);
  ASSERT_TRUE(o.client) << o.client.error().message();
  ASSERT_TRUE(o.server) << o.server.error().message();
  EXPECT_EQ(hookName, "tls13.test");
  EXPECT_EQ(verifiedLeaf, ed_.certDer);
  EXPECT_EQ(verifiedScheme, tls::ed25519Scheme);
  EXPECT_EQ((*o.client)->alpn(), "h2");
  EXPECT_EQ((*o.server)->alpn(), "h2");
  EXPECT_EQ((*o.client)->suite(), (*o.server)->suite());

  auto& client = **o.client;
  auto& server = **o.server;
  const std::string big(70000, 'x');  // several records
  // 70000 bytes need at least five records of up to 16384 and may not fit in the socket's buffer.
  // Writing from this thread could block with nobody reading, so the write gets its own thread.
  std::thread writer([&] { send(client, big); });
  EXPECT_EQ(receive(server, big.size()), big);
  writer.join();
  // Renewed keys on both sides, each asked of the other.
  ASSERT_FALSE(client.updateKeys(true));
  // The update request is handled while the peer reads, so data has to flow before the counters
  // can be checked: the server takes the request on the way to this text, and the client takes the
  // server's answer on the way to the reply.
  send(client, "after-client-update");
  EXPECT_EQ(receive(server, 19), "after-client-update");
  send(server, "reply");
  EXPECT_EQ(receive(client, 5), "reply");
  // The server renewed its keys when asked, and the client read under them.
  EXPECT_EQ(server.readKeyGeneration(), 1u);
  EXPECT_EQ(server.writeKeyGeneration(), 1u);
  EXPECT_EQ(client.readKeyGeneration(), 1u);
  // The same round the other way: the client answers the request during its read, and the server
  // meets the client's new keys when it reads the last text.
  ASSERT_FALSE(server.updateKeys(true));
  send(server, "after-server-update");
  EXPECT_EQ(receive(client, 19), "after-server-update");
  send(client, "last");
  EXPECT_EQ(receive(server, 4), "last");
  // close_notify reads as the end of the stream.
  client.closeWrite();
  uint8_t buf[8];
  auto end = server.read(buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST_F(bothHalves, ASignatureByAnotherKeyFailsBeforeTheVerifier) {
  tls::clientConfig cc;
  cc.serverName = "tls13.test";
  // Staying at 0 shows that the signature was checked before the verifier was asked.
  int verified = 0;
  cc.verifier = [&](const tls::certificateContext&) {
    ++verified;
    return base::Error();
  };
  // The Ed25519 certificate, signed for by the ECDSA key.
  tls::serverConfig sc;
  sc.identity = {{ed_.certDer}, ec_.keyDer};
  auto o = run(cc, sc);
  ASSERT_FALSE(o.client);
  EXPECT_NE(o.client.error().message().find("CertificateVerify"), std::string::npos)
      << o.client.error().message();
  EXPECT_EQ(verified, 0);
  // The server hears why.
  ASSERT_FALSE(o.server);
  EXPECT_NE(o.server.error().message().find("decrypt_error"), std::string::npos)
      << o.server.error().message();
}

TEST_F(bothHalves, TheServerRefusesWhatItCannotServe) {
  struct row {
    const char* what;
    std::vector<uint16_t> serverSuites;
    std::vector<std::string> serverAlpn;
    bool hookRefuses;
    const char* serverError;
  };
  // Each row breaks one thing. 0x1304 is not in the client's hello, while the other rows use
  // 0x1301, which is; spdy/3 is not among the protocols the client offers.
  for (const row& r :
       {row{"no suite in common", {0x1304}, {}, false, "cipher suite"},
        row{"no ALPN in common", {0x1301}, {"spdy/3"}, false, "application protocol"},
        row{"hook refuses", {0x1301}, {}, true, "refused"}}) {
    tls::clientConfig cc;
    cc.serverName = "tls13.test";
    cc.verifier = [](const tls::certificateContext&) { return base::Error(); };
    tls::serverConfig sc;
    sc.identity = {{ec_.certDer}, ec_.keyDer};
    sc.suites = r.serverSuites;
    sc.alpn = r.serverAlpn;
    if (r.hookRefuses)
      sc.onClientHello = [](const tls::clientHelloInfo&, tls::serverIdentity&) {
        return base::newError("not for us");
      };
    auto o = run(cc, sc);
    // Both ends have to fail. The server's error names the cause, while the client can only report
    // the alert it received.
    ASSERT_FALSE(o.server) << r.what;
    ASSERT_FALSE(o.client) << r.what;
    EXPECT_NE(o.server.error().message().find(r.serverError), std::string::npos)
        << r.what << ": " << o.server.error().message();
    // The client hears the alert.
    EXPECT_NE(o.client.error().message().find("the peer sent"), std::string::npos)
        << r.what << ": " << o.client.error().message();
  }
}

}  // namespace
}  // namespace tls13test
