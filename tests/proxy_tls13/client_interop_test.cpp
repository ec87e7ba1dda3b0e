// Our client against openssl s_server -tls1_3: each suite, KeyUpdate both
// ways, a verifier that refuses, and a server that asks for a retry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "openssl_peer.h"
#include "platform/proxy/tls13/client.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;

// The certificate is made once for the suite, but each test starts its own server process and has
// its own count of verifier calls.
class clientInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tls13-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cert_ = makeCertificate(dir_, "ec");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override { ASSERT_FALSE(cert_.certDer.empty()) << "openssl made no certificate"; }

  // A verifier that takes exactly the certificate s_server was given.
  tls::clientConfig config() {
    tls::clientConfig c;
    c.serverName = "tls13.test";
    // The lambda holds this fixture's address, so a config must not outlive the test. The count
    // lets tests tell whether the handshake got as far as the certificate.
    c.verifier = [this](const tls::certificateContext& ctx) -> base::Error {
      ++verified_;
      // The empty check comes first because front on an empty chain is undefined.
      if (ctx.chain.empty() || ctx.chain.front() != cert_.certDer)
        return base::newError("not the test certificate");
      return {};
    };
    return c;
  }

  // Opens a new TCP connection per call, so one server can take several attempts in a row. A log
  // passed in goes to the stream, and the test keeps its own share to look at the client's writes
  // afterwards.
  base::Result<std::unique_ptr<tls::connection>> dial(sServer& server, tls::clientConfig c,
                                                      std::shared_ptr<writeLog> log = nullptr) {
    int fd = connectLoopback(server.port());
    if (fd < 0) return base::newError("connect failed");
    auto stream = std::make_unique<socketStream>(fd, std::move(log));
    return tls::clientHandshake(std::move(stream), c);
  }

  // Reads until the text gathered so far ends in a newline. A line of 5005 bytes takes many turns
  // of the 256-byte buffer. It looks at the last byte only, so two lines that arrive together come
  // back as one string.
  static std::string readLine(tls::connection& conn) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      uint8_t buf[256];
      auto n = conn.read(buf);
      if (!n || *n == 0) return line + "<end: " + n.error().message() + ">";
      line.append(reinterpret_cast<char*>(buf), *n);
    }
    return line;
  }

  // A fatal failure leaves only this helper, not the test that called it; the test goes on to its
  // next check.
  static void send(tls::connection& conn, const std::string& text) {
    ASSERT_FALSE(
        conn.writeAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }

  static inline std::filesystem::path dir_;
  static inline certificate cert_;
  int verified_ = 0;
};

// The name is what openssl is told to allow; the id is what our connection must then report.
struct suiteCase {
  const char* name;
  uint16_t id;
};

class clientSuites : public clientInterop, public ::testing::WithParamInterface<suiteCase> {};

TEST_P(clientSuites, EchoesThroughTheServerInThatSuite) {
  // With -rev the server sends each line back reversed. Allowing a single suite forces the choice,
  // whatever order our hello lists them in.
  sServer server(cert_, {"-rev", "-ciphersuites", GetParam().name});
  ASSERT_TRUE(server.started()) << server.output();
  auto conn = dial(server, config());
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << server.output();
  EXPECT_EQ((*conn)->suite(), GetParam().id);
  EXPECT_EQ(verified_, 1);
  // Several records each way, so the sequence numbers move on.
  for (int i = 0; i < 3; ++i) {
    // For i = 0 the line is 5000 a's, then bcd0 and the newline, 5005 bytes in all. Reversed it
    // starts with 0dcba, and the newline stays at the end. The changing length and digit keep one
    // round's echo from passing for another's.
    std::string line(5000 + i, 'a');
    line += "bcd" + std::to_string(i) + "\n";
    send(**conn, line);
    std::string back = readLine(**conn);
    ASSERT_EQ(back.size(), line.size()) << back.substr(0, 80);
    EXPECT_EQ(back.substr(0, 5), std::to_string(i) + "dcba");
  }
}

INSTANTIATE_TEST_SUITE_P(each, clientSuites,
                         ::testing::Values(suiteCase{"TLS_AES_128_GCM_SHA256", 0x1301},
                                           suiteCase{"TLS_AES_256_GCM_SHA384", 0x1302},
                                           suiteCase{"TLS_CHACHA20_POLY1305_SHA256", 0x1303}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(clientInterop, KeyUpdatesEitherWayKeepTheDataFlowing) {
  sServer server(cert_, {});
  ASSERT_TRUE(server.started()) << server.output();
  auto conn = dial(server, config());
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << server.output();
  auto& c = **conn;
  send(c, "one\n");
  // Waits until the server has shown the line, so the handshake is over and data flows before the
  // K command goes in.
  ASSERT_TRUE(server.waitFor("one\n")) << server.output();

  // The server renews its keys and asks us to renew ours. s_server drops the
  // rest of a stdin read that began with a command and says nothing when
  // done, so the next line waits until our reader has taken the new keys.
  std::string afterUpdate;
  // A key update is taken in while a read is under way, so a read has to be pending before the
  // server sends one. This thread stays free to watch the counter and to feed the server.
  std::thread reader([&] { afterUpdate = readLine(c); });
  server.input("K\n");
  // Bounds the polling, so a key update that never arrives does not spin here for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.readKeyGeneration() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.input("after-server-update\n");
  reader.join();
  EXPECT_EQ(afterUpdate, "after-server-update\n");
  // Asked, we renewed ours too.
  EXPECT_EQ(c.readKeyGeneration(), 1u);
  EXPECT_EQ(c.writeKeyGeneration(), 1u);
  send(c, "two\n");
  ASSERT_TRUE(server.waitFor("two\n")) << server.output();

  // We renew ours and ask for its; its answer must be read under new keys.
  ASSERT_FALSE(c.updateKeys(true));
  // Our request goes out ahead of this line, so once the server has shown the line it has also
  // read the request. Its answer then precedes the next line it sends, and reading that line moves
  // our read keys from 1 to 2.
  send(c, "three\n");
  ASSERT_TRUE(server.waitFor("three\n")) << server.output();
  server.input("four\n");
  EXPECT_EQ(readLine(c), "four\n");
  EXPECT_EQ(c.readKeyGeneration(), 2u);
  EXPECT_EQ(c.writeKeyGeneration(), 2u);
  // With false the server is not asked to renew, so just our write keys move on, from 2 to 3.
  ASSERT_FALSE(c.updateKeys(false));
  send(c, "five\n");
  ASSERT_TRUE(server.waitFor("five\n")) << server.output();
  EXPECT_EQ(c.writeKeyGeneration(), 3u);

  c.closeWrite();
  uint8_t buf[16];
  auto end = c.read(buf);
  // s_server answers close_notify with its own.
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST_F(clientInterop, ARefusingVerifierEndsTheHandshakeBeforeAnyData) {
  sServer server(cert_, {});
  ASSERT_TRUE(server.started()) << server.output();
  auto c = config();
  // This replaces the counting verifier; its refusal text has to come back as the handshake's
  // error.
  c.verifier = [](const tls::certificateContext&) { return base::newError("not our server"); };
  auto log = std::make_shared<writeLog>();
  auto conn = dial(server, c, log);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("not our server"), std::string::npos)
      << conn.error().message();
  // The hello, then one protected alert record: no Finished, no data.
  auto writes = log->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0][0], 22);
  // 5 bytes of header, 2 of alert, 1 for the inner content type and 16 of tag: 24 bytes.
  ASSERT_EQ(writes[1].size(), 5u + 2 + 1 + 16);
  // A protected record shows type 23 on the outside whatever it carries, so the alert is
  // recognised by its size here and by the server's own output below.
  EXPECT_EQ(writes[1][0], 23);
  EXPECT_TRUE(server.waitFor("bad certificate")) << server.output();
  EXPECT_EQ(server.output().find("CONNECTION ESTABLISHED"), std::string::npos);
}

TEST_F(clientInterop, ARetryRequestIsAnError) {
  // Our hello lists P-256 as a group but brings no share for it. A server limited to that group
  // therefore asks for a second hello instead of giving up.
  sServer server(cert_, {"-groups", "P-256"});
  ASSERT_TRUE(server.started()) << server.output();
  auto conn = dial(server, config());
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("HelloRetryRequest"), std::string::npos)
      << conn.error().message();
  // The retry comes in place of a ServerHello, so no certificate was ever seen.
  EXPECT_EQ(verified_, 0);
}

TEST_F(clientInterop, OtherFingerprintsAndAMissingVerifierAreRefused) {
  sServer server(cert_, {});
  ASSERT_TRUE(server.started()) << server.output();
  // Names are matched by case: Chrome with a capital is refused like an unknown browser.
  for (const char* name : {"firefox", "", "Chrome"}) {
    auto c = config();
    c.fingerprint = name;
    auto conn = dial(server, c);
    ASSERT_FALSE(conn) << name;
    EXPECT_NE(conn.error().message().find("fingerprint"), std::string::npos) << name;
  }
  auto c = config();
  // A config without a verifier is an error; it does not mean that any certificate will do.
  c.verifier = nullptr;
  auto conn = dial(server, c);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("verifier"), std::string::npos);
}

}  // namespace
}  // namespace tls13test
