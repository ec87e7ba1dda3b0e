// The "chrome" ClientHello as it leaves: Chrome's suites, groups, versions
// and extension set with GREASE where Chrome puts it, a JA4 that stays put,
// fresh values each time, and the hooks REALITY fills the session id with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/hex.h"
#include "openssl_peer.h"
#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/tls13/client.h"
#include "platform/proxy/tls13/messages.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;
namespace reality = tessaline::proxy::reality;

// Takes the hello and answers nothing, so the handshake ends right after.
class silentPeer : public tessaline::proxy::Stream {
 public:
  // The caller keeps a share of the log, since the stream itself goes to the handshake.
  explicit silentPeer(std::shared_ptr<writeLog> log) : log_(std::move(log)) {}
  // Failing the first read stops the client right after its hello, with the hello already in the
  // log.
  base::Result<size_t> read(std::span<uint8_t>) override {
    return base::newError("silent peer: nothing to read");
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    log_->add(data);
    return {};
  }
  void closeWrite() override {}
  void abort() override {}

 private:
  std::shared_ptr<writeLog> log_;
};

// The verifier is never reached with a silent peer, but the client refuses a config that has none.
tls::clientConfig baseConfig() {
  tls::clientConfig c;
  c.serverName = "www.example.com";
  c.verifier = [](const tls::certificateContext&) { return base::Error(); };
  return c;
}

// The record the client wrote first.
bytes helloRecord(const tls::clientConfig& c) {
  // Runs a handshake that is bound to fail and keeps what it wrote first. An empty result means
  // that nothing was written, which the failing hook test relies on.
  auto log = std::make_shared<writeLog>();
  auto conn = tls::clientHandshake(std::make_unique<silentPeer>(log), c);
  EXPECT_FALSE(conn);
  auto writes = log->writes();
  return writes.empty() ? bytes() : writes.front();
}

// Checks the record header, then parses the message behind it. The checks here do not stop the
// test; a hello that fails to parse comes back as an empty info, which the caller's own checks
// then reject.
tls::clientHelloInfo parsedHello(const bytes& record) {
  EXPECT_GE(record.size(), 5u);
  // A first hello goes out with the record version of TLS 1.0, as Chrome's.
  EXPECT_EQ(bytes(record.begin(), record.begin() + 3), (bytes{0x16, 0x03, 0x01}));
  // The length is big-endian. Equality means that the hello fills the record and the first write
  // holds nothing else.
  EXPECT_EQ(static_cast<size_t>(record[3] << 8 | record[4]), record.size() - 5);
  auto hello = tls::parseClientHello(std::span(record).subspan(5));
  EXPECT_TRUE(hello) << hello.error().message();
  return hello ? *hello : tls::clientHelloInfo{};
}

std::string hex4(uint16_t v) {
  // Four digits and the terminating zero; a 16-bit value never needs more.
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

std::string joined(const std::vector<uint16_t>& values) {
  std::string out;
  for (uint16_t v : values) out += (out.empty() ? "" : ",") + hex4(v);
  return out;
}

// Works on its own copy and keeps the order of what remains, so callers can compare lists as sent.
std::vector<uint16_t> withoutGrease(std::vector<uint16_t> v) {
  std::erase_if(v, tls::isGrease);
  return v;
}

// JA4 of a TLS-over-TCP hello, as FoxIO defines it.
std::string ja4(const tls::clientHelloInfo& h) {
  const auto suites = withoutGrease(h.suites);
  const auto exts = withoutGrease(h.extensions);
  const auto versions = withoutGrease(h.versions);
  const uint16_t top = versions.empty() ? 0 : *std::max_element(versions.begin(), versions.end());
  std::string a = "t";
  // Only 0x0304 gives 13; anything else, an empty list included, is written as 12.
  a += top == 0x0304 ? "13" : "12";
  a += h.serverName.empty() ? "i" : "d";
  char counts[8];
  // Each count is capped at 99 to stay at two digits: 15 suites and 16 extensions give 1516.
  std::snprintf(counts, sizeof counts, "%02zu%02zu", std::min<size_t>(suites.size(), 99),
                std::min<size_t>(exts.size(), 99));
  a += counts;
  // The first and last character of the first protocol: h2 stays h2, and http/1.1 would give h1.
  const std::string alpn = h.alpn.empty() ? "00" : std::string{h.alpn[0].front(), h.alpn[0].back()};
  a += alpn;
  auto sortedSuites = suites;
  std::sort(sortedSuites.begin(), sortedSuites.end());
  std::vector<uint16_t> sortedExts;
  // The server name and ALPN extensions are counted above but kept out of the hash.
  for (uint16_t e : exts)
    if (e != tls::ext::serverName && e != tls::ext::alpn) sortedExts.push_back(e);
  std::sort(sortedExts.begin(), sortedExts.end());
  const std::string b = base::sha256Hex(joined(sortedSuites)).substr(0, 12);
  // The signature schemes are hashed in the order sent, unlike the suites and extensions, so
  // reordering them changes the fingerprint.
  const std::string c =
      base::sha256Hex(joined(sortedExts) + "_" + joined(h.signatureSchemes)).substr(0, 12);
  return a + "_" + b + "_" + c;
}

TEST(chromeHello, HasChromesShapeWithGreaseWhereChromePutsIt) {
  const auto h = parsedHello(helloRecord(baseConfig()));
  ASSERT_FALSE(h.suites.empty());
  // GREASE values vary, so the tests check where one stands and that it is one, not which one it
  // is.
  EXPECT_TRUE(tls::isGrease(h.suites.front()));
  EXPECT_EQ(withoutGrease(h.suites),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));
  ASSERT_EQ(h.groups.size(), 4u);
  EXPECT_TRUE(tls::isGrease(h.groups[0]));
  EXPECT_EQ(withoutGrease(h.groups), (std::vector<uint16_t>{0x001d, 0x0017, 0x0018}));
  ASSERT_EQ(h.versions.size(), 3u);
  EXPECT_TRUE(tls::isGrease(h.versions[0]));
  EXPECT_EQ(withoutGrease(h.versions), (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(h.signatureSchemes, (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                       0x0501, 0x0806, 0x0601}));
  ASSERT_GE(h.extensions.size(), 2u);
  EXPECT_TRUE(tls::isGrease(h.extensions.front()));
  EXPECT_TRUE(tls::isGrease(h.extensions.back()));
  // An extension type may appear once in a hello, so the two GREASE entries have to differ.
  EXPECT_NE(h.extensions.front(), h.extensions.back());
  const auto exts = withoutGrease(h.extensions);
  EXPECT_EQ(exts.size(), h.extensions.size() - 2) << "GREASE only first and last";
  // Compared as a set because the order is shuffled. A set would hide a duplicate, but the count
  // of 16 in the JA4 below would not.
  EXPECT_EQ(std::set<uint16_t>(exts.begin(), exts.end()),
            (std::set<uint16_t>{0x0000, 0x0005, 0x000a, 0x000b, 0x000d, 0x0010, 0x0012, 0x0017,
                                0x001b, 0x0023, 0x002b, 0x002d, 0x0033, 0x44cd, 0xfe0d, 0xff01}));
  EXPECT_EQ(h.serverName, "www.example.com");
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(h.x25519Share);
  EXPECT_EQ(h.x25519Share->size(), 32u);
  EXPECT_EQ(h.sessionId.size(), 32u);
  // The first part reads as TCP, TLS 1.3, a domain name, 15 suites, 16 extensions and h2.
  EXPECT_EQ(ja4(h), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
}

TEST(chromeHello, AnAddressGetsNoServerName) {
  for (const char* address : {"192.0.2.80", "2001:db8::1"}) {
    auto c = baseConfig();
    c.serverName = address;
    const auto h = parsedHello(helloRecord(c));
    EXPECT_EQ(std::count(h.extensions.begin(), h.extensions.end(), tls::ext::serverName), 0)
        << address;
    EXPECT_EQ(h.serverName, "") << address;
    // Without the server name the d turns to i and the extension count drops from 16 to 15; the
    // suites stay at 15.
    EXPECT_EQ(ja4(h).substr(0, 10), "t13i1515h2") << address;
  }
}

TEST(chromeHello, EachHelloIsNew) {
  std::set<bytes> randoms, sessionIds, shares;
  std::set<std::vector<uint16_t>> orders;
  std::set<std::string> fingerprints;
  for (int i = 0; i < 6; ++i) {
    const auto h = parsedHello(helloRecord(baseConfig()));
    randoms.insert(bytes(h.random.begin(), h.random.end()));
    sessionIds.insert(h.sessionId);
    // A hello without a share adds an empty value, so missing shares collapse into one entry and
    // fail the count.
    shares.insert(h.x25519Share.value_or(bytes()));
    orders.insert(withoutGrease(h.extensions));
    fingerprints.insert(ja4(h));
  }
  EXPECT_EQ(randoms.size(), 6u);
  EXPECT_EQ(sessionIds.size(), 6u);
  EXPECT_EQ(shares.size(), 6u);
  // Shuffled each time (six equal orders of 16 would be chance of 1 in 10^66),
  // while JA4 sorts the order away.
  EXPECT_GT(orders.size(), 1u);
  EXPECT_EQ(fingerprints.size(), 1u);
}

TEST(chromeHello, TheSessionIdHookSealsTheFinalHello) {
  reality::key32 serverPrivate{};
  serverPrivate[0] = 7;
  auto serverPublic = reality::publicKeyOf(serverPrivate);
  ASSERT_TRUE(serverPublic);

  auto c = baseConfig();
  std::array<uint8_t, 32> random{};
  // The largest value is 31 * 3 = 93, so nothing wraps and each byte is different.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 3);
  tls::key32 secret{};
  secret.fill(0x42);
  // With the random and the key share fixed, the test can work out on its own what the client must
  // send.
  c.random = random;
  c.keyShareSecret = secret;
  bytes seen;
  // Plays the client's side of REALITY: the key comes from the client's key share secret and the
  // server's public key. The hello is copied so that it can be compared once the handshake is
  // over.
  c.sessionId = [&](const tls::helloForSessionId& h) -> base::Result<std::array<uint8_t, 32>> {
    seen.assign(h.helloWithZeroSessionId.begin(), h.helloWithZeroSessionId.end());
    auto key = reality::deriveAuthKey(h.keyShareSecret, *serverPublic, h.random);
    if (!key) return key.error();
    reality::sessionPlain plain;
    plain.version = {1, 8, 0};
    plain.unixTime = 1700000000;
    plain.shortId = {0xab, 0xcd};
    return reality::sealSessionId(*key, h.random, h.helloWithZeroSessionId, plain);
  };
  const bytes record = helloRecord(c);
  const auto h = parsedHello(record);
  EXPECT_TRUE(std::equal(random.begin(), random.end(), h.random.begin()));
  auto pub = tls::x25519Public(secret);
  ASSERT_TRUE(pub);
  EXPECT_EQ(h.x25519Share, bytes(pub->begin(), pub->end()));

  // The hook saw the hello as sent, but for the session id.
  bytes zeroed = h.raw;
  // Rebuilds the hook's input from the hello as sent. The offset counts from the start of raw, and
  // the id is 32 bytes long.
  std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(h.sessionIdOffset), 32, 0);
  EXPECT_EQ(seen, zeroed);
  // Were these equal, the id on the wire would still be zero and the hook's result would have been
  // dropped.
  EXPECT_NE(h.raw, zeroed);

  // The server's side opens it from the captured hello alone.
  auto clientPublic = reality::publicKeyOf(secret);
  ASSERT_TRUE(clientPublic);
  // The mirror of the hook's derivation: the server's private key with the client's public key
  // gives the same shared secret.
  auto key = reality::deriveAuthKey(serverPrivate, *clientPublic, h.random);
  ASSERT_TRUE(key);
  std::array<uint8_t, 32> sid{};
  std::copy(h.sessionId.begin(), h.sessionId.end(), sid.begin());
  // The id was sealed over the hello with a zero session id, so opening takes those same bytes and
  // not the hello as captured.
  auto plain = reality::openSessionId(*key, h.random, zeroed, sid);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->unixTime, 1700000000u);
  EXPECT_EQ(plain->shortId[1], 0xcd);

  // A failing hook sends nothing.
  c.sessionId = [](const tls::helloForSessionId&) -> base::Result<std::array<uint8_t, 32>> {
    return base::newError("no key");
  };
  // The id is needed to complete the hello, so an error from the hook has to stop the client
  // before its first write.
  EXPECT_TRUE(helloRecord(c).empty());
}

}  // namespace
}  // namespace tls13test
