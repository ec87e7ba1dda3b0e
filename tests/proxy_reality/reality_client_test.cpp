// The REALITY client against our TLS 1.3 server half playing the REALITY
// server: only a certificate made under the auth key passes, and the server
// opens from the hello what the client sealed.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/hex.h"

#include "platform/proxy/reality/reality_certificate.h"
#include "platform/proxy/reality/reality_client.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/tls13/server.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "tests/proxy_tls13/openssl_peer.h"

namespace tessaline::proxy::reality {
namespace {

namespace tls = tessaline::proxy::tls13;
using tls13test::socketStream;

// Bytes count up from the seed, so keyOf(101) holds 101 to 132. Different seeds give different
// keys without any randomness.
key32 keyOf(uint8_t seed) {
  key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// What the server half saw in the hello and whether it proved itself.
struct serverSide {
  key32 privateKey = keyOf(101);
  // Selects only the certificate the server presents. Opening the session id goes the same way for
  // all three.
  enum class answer { genuine, foreignKey, plainCertificate } how = answer::genuine;
  tls13test::certificate plain;  // for plainCertificate
  // Stays empty when the session id does not open. The server thread writes it, so read it only
  // after run() has joined that thread.
  std::optional<sessionPlain> opened;

  tls::serverConfig config() {
    tls::serverConfig sc;
    // The callback captures this, so the serverSide must outlive the config and any handshake
    // using it.
    sc.onClientHello = [this](const tls::clientHelloInfo& h, tls::serverIdentity& id) {
      // Both checks guard the copies below: the share is optional, and the session id has to fit
      // the 32-byte array.
      if (!h.x25519Share || h.sessionId.size() != sessionIdLength)
        return base::newError("no share");
      key32 share{};
      std::copy(h.x25519Share->begin(), h.x25519Share->end(), share.begin());
      auto key = deriveAuthKey(privateKey, share, h.random);
      if (!key) return key.error();
      // The client sealed over a hello whose session id was still zero. The received one already
      // holds the sealed bytes, so a copy is zeroed to get the same authenticated data.
      tls::bytes zeroed = h.raw;
      std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(h.sessionIdOffset), 32, 0);
      std::array<uint8_t, 32> sid{};
      std::copy(h.sessionId.begin(), h.sessionId.end(), sid.begin());
      // A failure to open is not returned as an error. The server still presents a certificate,
      // which leaves the decision to the client.
      if (auto p = openSessionId(*key, h.random, zeroed, sid)) opened = *p;
      if (how == answer::plainCertificate) {
        id = {{plain.certDer}, plain.keyDer};
        return base::Error();
      }
      // Flipped only after the session id was opened, so the server still records what the client
      // sealed but makes its certificate under a key the client does not hold.
      if (how == answer::foreignKey) (*key)[0] ^= 1;
      auto made = makeServerIdentity(*key);
      if (!made) return made.error();
      id = std::move(*made);
      return base::Error();
    };
    return sc;
  }
};

struct outcome {
  // Both results start as errors, so a handshake that never stored its result cannot pass for a
  // success.
  base::Result<std::unique_ptr<Stream>> client = base::newError("not run");
  base::Result<std::unique_ptr<tls::connection>> server = base::newError("not run");
};

outcome run(const clientOptions& co, const tls::serverConfig& sc) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  outcome o;
  // Each half waits for the other's messages, so the two need separate threads. The join below
  // also makes o.server and the serverSide's fields readable without a race.
  std::thread server(
      [&] { o.server = tls::serverHandshake(std::make_unique<socketStream>(fds[1]), sc); });
  o.client = clientHandshake(std::make_unique<socketStream>(fds[0]), co);
  server.join();
  return o;
}

clientOptions options(const serverSide& s) {
  clientOptions o;
  o.serverName = "www.example.com";
  o.publicKey = *publicKeyOf(s.privateKey);
  o.shortId = *parseShortId("0123abcd");
  // A fixed clock lets the tests compare the opened time exactly and pass the same number to the
  // script.
  o.now = [] { return uint32_t{1765000000}; };
  return o;
}

TEST(RealityClient, TheGenuineServerPassesAndOpensWhatWasSealed) {
  serverSide s;
  auto o = run(options(s), s.config());
  ASSERT_TRUE(o.client) << o.client.error().message();
  ASSERT_TRUE(o.server) << o.server.error().message();
  ASSERT_TRUE(s.opened);
  EXPECT_EQ(s.opened->version, clientVersion);
  EXPECT_EQ(s.opened->unixTime, 1765000000u);
  EXPECT_EQ(s.opened->shortId, *parseShortId("0123abcd"));

  const std::string text = "through REALITY";
  // writeAll and readFull return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*o.client)->writeAll({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  std::vector<uint8_t> got(text.size());
  ASSERT_FALSE(readFull(**o.server, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

TEST(RealityClient, AnyOtherServerFailsAuthentication) {
  char tmpl[] = "/tmp/reality-client-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  struct row {
    const char* name;
    serverSide::answer how;
    bool wrongPublicKey;
  };
  const row rows[] = {
      {"certificate under another key", serverSide::answer::foreignKey, false},
      {"an ordinary Ed25519 certificate", serverSide::answer::plainCertificate, false},
      {"client holds the wrong public key", serverSide::answer::genuine, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    serverSide s;
    s.how = r.how;
    if (r.how == serverSide::answer::plainCertificate) {
      s.plain = tls13test::makeCertificate(dir, "ed25519");
      // Without this, a failed certificate generation could end the handshake for an unrelated
      // reason and look like the expected refusal.
      ASSERT_FALSE(s.plain.certDer.empty());
    }
    auto co = options(s);
    // The client then seals under a different shared secret, so the server cannot open the session
    // id either.
    if (r.wrongPublicKey) co.publicKey = *publicKeyOf(keyOf(7));
    auto o = run(co, s.config());
    ASSERT_FALSE(o.client);
    EXPECT_TRUE(base::is(o.client.error(), errAuthenticationFailed()));
    // The message is the same for the three rows, so it does not tell the caller which check
    // failed.
    EXPECT_EQ(o.client.error().message(), "REALITY authentication failed");
    EXPECT_FALSE(o.server) << "the server saw no Finished";
    // In the first two rows the hello was sealed for the right key and only the certificate is
    // wrong, so the session id still opens.
    EXPECT_EQ(s.opened.has_value(), !r.wrongPublicKey);
  }
  std::filesystem::remove_all(dir);
}

// The first record the client sends, read by a peer that then hangs up.
tls::bytes firstRecord(const clientOptions& co) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  tls::bytes record;
  std::thread peer([&] {
    socketStream s(fds[1]);
    uint8_t head[5];
    // If the header cannot be read the record stays empty, and if the body is cut short it is
    // cleared. Either way the callers' size assertions catch it.
    if (readFull(s, head)) return;
    record.assign(head, head + 5);
    // The length is big-endian in header bytes 3 and 4: 0x02 0x05 gives 517, for a record of 522
    // bytes.
    record.resize(5 + (size_t(head[3]) << 8 | head[4]));
    if (readFull(s, std::span(record).subspan(5))) record.clear();
  });
  (void)clientHandshake(std::make_unique<socketStream>(fds[0]), co);
  peer.join();
  return record;
}

// Record header, handshake header, legacy version, random and the session id length byte: the id
// starts at offset 44.
constexpr size_t sessionIdAt = 5 + 4 + 2 + 32 + 1;

TEST(RealityClient, TheSessionIdMatchesAnIndependentScript) {
  serverSide s;
  auto co = options(s);
  std::array<uint8_t, 32> random{};
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 7 + 3);
  // With the random, the key share secret and the clock fixed, the script gets every input the
  // client sealed with and can compute the same session id.
  co.random = random;
  co.keyShareSecret = keyOf(1);
  const tls::bytes record = firstRecord(co);
  ASSERT_GT(record.size(), sessionIdAt + 32);
  // The handshake message alone is authenticated, so the five-byte record header is dropped.
  const tls::bytes hello(record.begin() + 5, record.end());
  auto out = tessaline::testbed::captureCommand(
      {{"python3", tessaline::testbed::sourceFile(REALITY_HELLO_SCRIPT), "seal",
        base::hexEncode(hello), base::hexEncode(*co.keyShareSecret), base::hexEncode(co.publicKey),
        "1765000000", "0123abcd", "1.0.0"}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->exitCode, 0) << out->output;
  const tls::bytes sid(record.begin() + sessionIdAt, record.begin() + sessionIdAt + 32);
  // The script ends its output with a newline, which is added here before comparing.
  EXPECT_EQ(base::hexEncode(sid) + "\n", out->output);
}

TEST(RealityClient, EachHelloCarriesAFreshSessionIdThatOpens) {
  serverSide s;
  std::set<tls::bytes> seen;
  for (int i = 0; i < 4; ++i) {
    // No random or key share secret is set here, unlike in the test above, so the client has to
    // choose its own for each hello.
    const tls::bytes record = firstRecord(options(s));
    ASSERT_GT(record.size(), sessionIdAt + 32);
    auto hello = tls::parseClientHello(std::span(record).subspan(5));
    ASSERT_TRUE(hello) << hello.error().message();
    // Being a set, it drops duplicates: one repeated session id would leave fewer than four
    // entries at the end.
    seen.insert(hello->sessionId);
    // Every one opens under the server's key to the same contents.
    key32 share{};
    std::copy(hello->x25519Share->begin(), hello->x25519Share->end(), share.begin());
    auto key = deriveAuthKey(s.privateKey, share, hello->random);
    ASSERT_TRUE(key);
    // As in serverSide::config(), the field must be zeroed before opening, because that is how the
    // client sealed it.
    tls::bytes zeroed = hello->raw;
    std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(hello->sessionIdOffset), 32, 0);
    std::array<uint8_t, 32> sid{};
    std::copy(hello->sessionId.begin(), hello->sessionId.end(), sid.begin());
    auto plain = openSessionId(*key, hello->random, zeroed, sid);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->shortId, *parseShortId("0123abcd"));
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace tessaline::proxy::reality
