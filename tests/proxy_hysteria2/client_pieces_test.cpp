// The client's pieces without a server: the pin, the authentication request
// and its answer, the TCP request over a scripted stream, UDP sessions over a
// captured datagram link, and the outbound's members.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/strings.h"
#include "platform/proxy/hysteria2/auth.h"
#include "platform/proxy/hysteria2/outbound.h"
#include "platform/proxy/hysteria2/pin.h"
#include "platform/proxy/hysteria2/settings.h"
#include "platform/proxy/hysteria2/tcp_request.h"
#include "platform/proxy/hysteria2/udp_client.h"
#include "platform/proxy/hysteria2/wire.h"
#include "platform/proxy/loader.h"

namespace tessaline::proxy::hysteria2 {
namespace {

using namespace std::chrono_literals;

// Covers both the form a pin may take and what it is compared with: 64 hex digits, folded to lower
// case, matched against the SHA-256 of the leaf certificate's DER.
TEST(Pin, SixtyFourDigitsOfEitherCaseInLowerCase) {
  std::string lower(64, 'a');
  EXPECT_EQ(*parsePin(std::string(64, 'A')), lower);
  // The strings ending in "g" and " a" are 64 characters long, so they have to fail on a character
  // rather than on the length.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + " a", std::string()})
    EXPECT_FALSE(parsePin(bad).ok()) << bad;
  std::vector<uint8_t> der{0x30, 0x03, 0x02, 0x01, 0x01};
  auto pin = parsePin(base::sha256Hex(der));
  ASSERT_TRUE(pin.ok());
  EXPECT_TRUE(leafMatchesPin(der, *pin));
  // One changed byte, the last going from 1 to 2, gives another digest, so the pin that matched
  // just before must now fail.
  der[4] = 2;
  EXPECT_FALSE(leafMatchesPin(der, *pin));
  // The pin here is the true digest of empty input, so a plain comparison would match. An absent
  // leaf must be refused for being empty.
  EXPECT_FALSE(leafMatchesPin({}, base::sha256Hex(std::string_view())));
}

TEST(Auth, RequestCarriesTheSecretAndRandomPadding) {
  auto a = authRequestHeaders("s3cret");
  auto b = authRequestHeaders("s3cret");
  // Returns the first header of exactly that name. The placeholder makes a missing header fail the
  // equality checks, and at 8 characters it fails the padding length check too.
  auto value = [](const headerList& h, const std::string& name) {
    for (auto& [n, v] : h)
      if (n == name) return v;
    return std::string("<absent>");
  };
  // Position matters as well as value: HTTP/3 wants pseudo-headers ahead of the ordinary fields.
  EXPECT_EQ(a[0].first, ":method");
  EXPECT_EQ(value(a, ":method"), "POST");
  EXPECT_EQ(value(a, ":authority"), "hysteria");
  EXPECT_EQ(value(a, ":path"), "/auth");
  EXPECT_EQ(value(a, "hysteria-auth"), "s3cret");
  EXPECT_EQ(value(a, "hysteria-cc-rx"), "0");
  EXPECT_GE(value(a, "hysteria-padding").size(), 256u);
  EXPECT_NE(value(a, "hysteria-padding"), value(b, "hysteria-padding"));
  // HTTP/3 field names must be lower case, so each name has to equal its own lowered form.
  for (auto& [n, v] : a) EXPECT_EQ(n, base::toLowerASCII(n));
}

TEST(Auth, Only233Succeeds) {
  authAnswer ok;
  readAuthHeader(ok, ":status", "233");
  // Neither the header name nor the value is in lower case, and both must still be understood.
  readAuthHeader(ok, "Hysteria-UDP", "TRUE");
  EXPECT_TRUE(authResult(ok).isNil());
  EXPECT_TRUE(ok.udp);
  // "2330" begins with 233, so a prefix comparison would wrongly accept it; "23x" is no number at
  // all.
  for (std::string status : {"200", "404", "2330", "23x"}) {
    authAnswer a;
    readAuthHeader(a, ":status", status);
    EXPECT_FALSE(authResult(a).isNil()) << status;
  }
  authAnswer notFound;
  readAuthHeader(notFound, ":status", "404");
  EXPECT_EQ(authResult(notFound).message(),
            "authentication failed: the server answered status 404");
  // Without the UDP header the flag keeps its default, so UDP is not taken as offered.
  EXPECT_FALSE(notFound.udp);
}

// A stream whose reads hand out scripted pieces and whose writes are kept.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::deque<bytes> reads) : reads_(std::move(reads)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    // Skips used-up pieces and empty ones alike, since a read of 0 bytes means the end of the
    // stream. It loops because several empty pieces may follow one another.
    while (!reads_.empty() && at_ == reads_.front().size()) {
      reads_.pop_front();
      at_ = 0;
    }
    if (reads_.empty()) return size_t{0};
    const bytes& r = reads_.front();
    // One read never joins two pieces, so the caller sees the cuts the test chose. A piece longer
    // than the buffer is handed out over several reads, with at_ keeping the place.
    size_t n = std::min(buf.size(), r.size() - at_);
    std::memcpy(buf.data(), r.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }
  void closeWrite() override {}
  void abort() override {}
  bytes written;

 private:
  std::deque<bytes> reads_;
  size_t at_ = 0;
};

TEST(TcpRequest, NamesTheTargetAndKeepsPayloadBehindTheAnswer) {
  bytes answer = encodeTCPResponse({0, "welcome"}, bytes(30, 0xee));
  bytes payload{'h', 'i'};
  // The tail holds the answer's last 5 bytes and the 2 payload bytes, so the read that completes
  // the answer also brings 7 - 5 = 2 bytes that belong to the caller.
  bytes tail(answer.end() - 5, answer.end());
  for (uint8_t b : payload) tail.push_back(b);
  // The answer split across reads, the payload's start in the same read as
  // the answer's end.
  auto stream = std::make_unique<ScriptedStream>(
      std::deque<bytes>{bytes(answer.begin(), answer.begin() + 1),
                        bytes(answer.begin() + 1, answer.end() - 5), tail, bytes{'!'}});
  // The pointer is moved into withPrefix further down, so what was written is examined through
  // this reference first.
  ScriptedStream& raw = *stream;
  // On success the result is whatever was read past the answer, here "hi". Those bytes have left
  // the stream, so dropping them would lose the payload's start.
  auto rest = requestTCP(raw, joinHostPort("2001:db8::1", 443));
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  auto req = parseTCPRequest(raw.written);
  ASSERT_TRUE(req.value.has_value());
  EXPECT_EQ(req.value->address, "[2001:db8::1]:443");
  // The request accounts for every byte written; nothing may trail it, as the target would take
  // that for payload.
  EXPECT_EQ(req.used, raw.written.size());
  // Reads give the kept bytes first and then go on with the stream, so "hi" comes before the "!"
  // still in the script.
  auto s = withPrefix(std::move(stream), *rest);
  bytes got;
  uint8_t buf[16];
  for (;;) {
    auto n = s->read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, (bytes{'h', 'i', '!'}));
}

// A refusal carries the server's message, or "no reason given" when that is empty. An answer cut
// short and a stream that ends at once give the same error.
TEST(TcpRequest, RefusalsAndEarlyEndsAreErrors) {
  struct Case {
    std::deque<bytes> reads;
    std::string want;
  } cases[] = {
      {{encodeTCPResponse({1, "blocked target"}, {})},
       "the server refused example.test:80: blocked target"},
      {{encodeTCPResponse({2, ""}, {})}, "the server refused example.test:80: no reason given"},
      {{bytes{0x00, 0x05, 'a'}}, "the server ended the stream before answering"},
      {{}, "the server ended the stream before answering"},
  };
  for (auto& c : cases) {
    ScriptedStream s(c.reads);
    auto r = requestTCP(s, joinHostPort("example.test", 80));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Datagrams a session sends, handed back to a dispatch as the server would.
struct CapturedLink {
  std::mutex mu;
  std::vector<bytes> sent;
  // The limit is on the whole encoded datagram, header included, because the send callback
  // compares d.size() with it.
  size_t max = 200;
  // Both callbacks hold this, so the CapturedLink must outlive the sessions using it. The tests
  // declare it before them, which destroys it after them.
  udpLink link() {
    return {[this](bytes d) -> base::Error {
              std::lock_guard lk(mu);
              if (d.size() > max) return base::newError("too large");
              sent.push_back(std::move(d));
              return {};
            },
            [this] { return max; }};
  }
};

TEST(UdpSession, FragmentsToFitAndReassemblesTheAnswer) {
  auto dispatch = std::make_shared<udpDispatch>();
  CapturedLink link;
  udpClientSession session(link.link(), dispatch, "192.0.2.80:7007", 60s);
  bytes payload(900);
  // As 7 is odd, the pattern repeats only after 256 bytes, more than a 200-byte datagram can hold,
  // so two neighbouring fragments swapped would show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(session.send(payload).isNil());
  // 900 bytes in datagrams of at most 200 take at least 5, even before headers are counted.
  ASSERT_GT(link.sent.size(), 4u);
  udpMessage first = *parseUDPMessage(link.sent[0]);
  EXPECT_EQ(first.address, "192.0.2.80:7007");
  EXPECT_EQ(first.fragmentCount, link.sent.size());
  // The server's answer: the same fragments in reverse order, plus one of
  // a session that does not exist and one malformed datagram.
  udpMessage stray = first;
  // XOR with a value other than zero is certain to give a different id, whichever one the session
  // drew.
  stray.sessionId ^= 0x5a5a;
  dispatch->deliver(encodeUDPMessage(stray));
  dispatch->deliver(bytes{1, 2, 3});
  // The last fragment arrives first, so the packet has to be put together by fragment id and not
  // by arrival.
  for (auto it = link.sent.rbegin(); it != link.sent.rend(); ++it) dispatch->deliver(*it);
  bytes got(2000);
  auto n = session.recv(got);
  ASSERT_TRUE(n.ok()) << n.error().message();
  got.resize(*n);
  EXPECT_EQ(got, payload);
  // Packet ids move on: a second send is a new packet.
  ASSERT_TRUE(session.send(bytes{1}).isNil());
  // If the id were reused, a late fragment of the first packet could be taken for part of the
  // second.
  EXPECT_NE(parseUDPMessage(link.sent.back())->packetId, first.packetId);
}

TEST(UdpSession, SessionsAreApartAndIdleOnesEnd) {
  auto dispatch = std::make_shared<udpDispatch>();
  CapturedLink link;
  udpClientSession a(link.link(), dispatch, "192.0.2.80:53", 60s);
  // Both sessions name the same target, so only the session id can tell their datagrams apart. The
  // short limit lets this one end quickly.
  udpClientSession b(link.link(), dispatch, "192.0.2.80:53", 20ms);
  ASSERT_TRUE(a.send(bytes{0xaa}).isNil());
  dispatch->deliver(link.sent.back());
  // b sees nothing of a's traffic and ends once idle for its limit.
  bytes buf(16);
  // b is read first, while a's datagram is already delivered; that datagram must wait in a until a
  // is read.
  auto nb = b.recv(buf);
  ASSERT_FALSE(nb.ok());
  EXPECT_EQ(nb.error().message(), "the UDP session was idle for 20ms");
  auto na = a.recv(buf);
  ASSERT_TRUE(na.ok());
  EXPECT_EQ(*na, 1u);
  // abort wakes a blocked reader.
  std::thread t([&] { a.abort(); });
  // The abort may land before this call or while it waits, so it has to leave a lasting mark as
  // well as wake a waiting reader.
  auto ended = a.recv(buf);
  t.join();
  ASSERT_FALSE(ended.ok());
}

TEST(UdpSession, TheConnectionsEndEndsItsSessions) {
  auto dispatch = std::make_shared<udpDispatch>();
  CapturedLink link;
  udpClientSession s(link.link(), dispatch, "192.0.2.80:53", 60s);
  bytes buf(16);
  std::thread ender([&] { dispatch->closeAll(); });
  auto n = s.recv(buf);
  ender.join();
  ASSERT_FALSE(n.ok());
  // The end holds for senders too: a session of a closed dispatch refuses new datagrams.
  EXPECT_FALSE(s.send(bytes{1}).isNil());
}

// A valid outbound that each test parses afresh and may alter freely. The pin is in upper case so
// that its folding can be seen.
nlohmann::json document() {
  return nlohmann::json::parse(R"({
    "settings": {"version": 2, "address": "203.0.113.10", "port": 443},
    "streamSettings": {
      "network": "hysteria", "security": "tls",
      "tlsSettings": {"serverName": "node.test", "alpn": ["h3"], "minVersion": "1.3",
                      "maxVersion": "1.3",
                      "pinnedPeerCertSha256": "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"},
      "hysteriaSettings": {"version": 2, "auth": "secret", "udpIdleTimeout": 30},
      "finalmask": {"quicParams": {"congestion": "bbr", "keepAlivePeriod": 10, "maxIdleTimeout": 60},
                    "udp": [{"type": "salamander", "settings": {"password": "pw"}}]}}})");
}

TEST(Settings, ReadsTheDocument) {
  auto d = document();
  auto s = parseHysteriaSettings(d["settings"], d["streamSettings"], "outbounds[0]");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->host, "203.0.113.10");
  EXPECT_EQ(s->port, 443);
  EXPECT_EQ(s->quic.serverName, "node.test");
  EXPECT_EQ(s->quic.pin, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(s->quic.auth, "secret");
  EXPECT_EQ(s->quic.salamanderPassword, std::optional<std::string>("pw"));
  EXPECT_EQ(s->quic.keepAlive, 10s);
  EXPECT_EQ(s->quic.idleTimeout, 60s);
  EXPECT_EQ(s->udpIdleTimeout, 30s);
  // Masking is optional: with the udp list gone the settings still load, just without a password.
  d["streamSettings"]["finalmask"].erase("udp");
  s = parseHysteriaSettings(d["settings"], d["streamSettings"], "outbounds[0]");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->quic.salamanderPassword.has_value());
}

TEST(Settings, RefusesNamingTheMember) {
  struct Case {
    // The pointer says where to change the document, and want is the path the error must give:
    // udp/0/type in the one is udp[0].type in the other.
    std::string pointer;
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {"/settings/version", 1, "outbounds[0].settings.version"},
      {"/settings/port", 0, "outbounds[0].settings.port"},
      {"/settings/port", 65536, "outbounds[0].settings.port"},
      {"/settings/extra", true, "outbounds[0].settings.extra"},
      {"/streamSettings/network", "tcp", "outbounds[0].streamSettings.network"},
      {"/streamSettings/security", "reality", "outbounds[0].streamSettings.security"},
      {"/streamSettings/tlsSettings/alpn", {"h2"}, "outbounds[0].streamSettings.tlsSettings.alpn"},
      {"/streamSettings/tlsSettings/minVersion", "1.2",
       "outbounds[0].streamSettings.tlsSettings.minVersion"},
      {"/streamSettings/tlsSettings/pinnedPeerCertSha256", std::string(63, 'a'),
       "outbounds[0].streamSettings.tlsSettings.pinnedPeerCertSha256"},
      {"/streamSettings/tlsSettings/pinnedPeerCertSha256", std::string(65, 'a'),
       "outbounds[0].streamSettings.tlsSettings.pinnedPeerCertSha256"},
      {"/streamSettings/hysteriaSettings/auth", "",
       "outbounds[0].streamSettings.hysteriaSettings.auth"},
      {"/streamSettings/finalmask/quicParams/congestion", "cubic",
       "outbounds[0].streamSettings.finalmask.quicParams.congestion"},
      {"/streamSettings/finalmask/quicParams/maxIdleTimeout", 0,
       "outbounds[0].streamSettings.finalmask.quicParams.maxIdleTimeout"},
      {"/streamSettings/finalmask/udp/0/type", "xor",
       "outbounds[0].streamSettings.finalmask.udp[0].type"},
      {"/streamSettings/finalmask/udp/0/settings/password", "",
       "outbounds[0].streamSettings.finalmask.udp[0].settings.password"},
  };
  for (auto& c : cases) {
    // A fresh document for each case leaves a single wrong member, so the error can only be about
    // that one.
    auto d = document();
    // Assigning through a pointer creates a member that is not there, which is how /settings/extra
    // adds an unknown name.
    d[nlohmann::json::json_pointer(c.pointer)] = c.value;
    auto s = parseHysteriaSettings(d["settings"], d["streamSettings"], "outbounds[0]");
    ASSERT_FALSE(s.ok()) << c.pointer;
    // rfind from position 0 tests for a prefix. The colon ends the path, so an error about a
    // longer path does not pass for this one.
    EXPECT_EQ(s.error().message().rfind(c.want + ":", 0), 0u) << s.error().message();
  }
  auto d = document();
  // With tlsSettings gone there is no pin either, and the settings are refused rather than loaded
  // without one.
  d["streamSettings"].erase("tlsSettings");
  EXPECT_FALSE(parseHysteriaSettings(d["settings"], d["streamSettings"], "o").ok());
}

TEST(Settings, TheEngineLoadsTheTypeOnceRegistered) {
  registerHysteriaOutbound();
  // The second call is deliberate: registering again must do no harm, as several callers may each
  // do it.
  registerHysteriaOutbound();
  nlohmann::json o = document();
  o["tag"] = "hysteria2-out";
  o["protocol"] = "hysteria";
  nlohmann::json doc = {{"outbounds", {o}}};
  auto c = loadConfig(doc.dump());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->outbounds.size(), 1u);
  EXPECT_EQ(c->outbounds[0].protocol, "hysteria");
  // Two digits are too few for a pin, so the failure shows that the loader runs this type's own
  // checks on the settings.
  doc["outbounds"][0]["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"] = "00";
  EXPECT_FALSE(loadConfig(doc.dump()).ok());
}

}  // namespace
}  // namespace tessaline::proxy::hysteria2
