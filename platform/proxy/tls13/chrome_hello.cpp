/*
 * Builds a TLS 1.3 ClientHello shaped like Chrome's. buildChromeHello() checks the name lengths,
 * draws one set of GREASE values, lets chromeExtensions() build and shuffle the extensions, and
 * writes the message around them. The GREASE set is shared because its group must appear in both
 * supported_groups and key_share. The session id is left as 32 zero bytes, and its offset is
 * returned with the message.
 */
#include "platform/proxy/tls13/chrome_hello.h"

#include <algorithm>

#include "base/ip_address.h"
#include "platform/proxy/tls13/messages.h"
#include "platform/proxy/tls13/wire.h"

namespace tessaline::proxy::tls13 {
namespace {

constexpr std::array<uint16_t, 15> suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                             0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                             0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::array<uint16_t, 8> signatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503,
                                                      0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t secp256r1 = 0x0017, secp384r1 = 0x0018;
constexpr uint16_t brotli = 0x0002;

// Gives a value from 0 to n - 1; n must not be 0. For n = 16 the limit is 0xFFFFFFF0, so the top
// 16 values are drawn again.
uint32_t randomBelow(uint32_t n) {
  // Rejection keeps the choice uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    randomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % n;
  }
}

uint16_t randomGrease() {
  const auto nibble = static_cast<uint16_t>(randomBelow(16));
  // Both bytes get the same high nibble and end in a: nibble 3 gives 0x3a3a.
  return static_cast<uint16_t>((nibble << 12) | 0x0a00 | (nibble << 4) | 0x0a);
}

struct greaseSet {
  uint16_t suite, group, version, firstExtension, lastExtension;
};

greaseSet chooseGrease() {
  // Suite, group and version sit in separate lists and may coincide. Should both extensions draw
  // 0x3a3a, the last becomes 0x2a2a, still a GREASE value because both bytes change alike.
  greaseSet g{randomGrease(), randomGrease(), randomGrease(), randomGrease(), randomGrease()};
  // The two GREASE extensions must differ, as Chrome keeps them.
  if (g.lastExtension == g.firstExtension) g.lastExtension ^= 0x1010;
  return g;
}

struct extension {
  uint16_t type;
  bytes data;
};

// Empties the writer, so every length must be closed before this and nothing written after.
bytes fromWriter(writer& w) {
  return std::move(w.bytes());
}

// Two nested lengths around a name type of 0, host name. For "a.com" the inner length is 5 and the
// outer 1 + 2 + 5 = 8.
bytes serverNameData(const std::string& name) {
  writer w;
  const size_t list = w.open(2);
  w.u8(0);
  const size_t host = w.open(2);
  w.put(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  w.close(host);
  w.close(list);
  return fromWriter(w);
}

bytes alpnData(const std::vector<std::string>& names) {
  writer w;
  const size_t list = w.open(2);
  for (const auto& n : names) {
    // The cast loses nothing, as buildChromeHello() has refused names that are empty or longer
    // than 255.
    w.u8(static_cast<uint8_t>(n.size()));
    w.put(std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size()));
  }
  w.close(list);
  return fromWriter(w);
}

// width is the size of the length prefix in bytes: 1 for supported_versions, 2 for the group and
// signature lists.
bytes u16ListData(std::initializer_list<uint16_t> head, std::span<const uint16_t> rest, int width) {
  writer w;
  const size_t list = w.open(width);
  for (uint16_t v : head) w.u16(v);
  for (uint16_t v : rest) w.u16(v);
  w.close(list);
  return fromWriter(w);
}

// Two entries: the GREASE group with a single zero byte as its key, then the real X25519 key. The
// list is 5 + 36 = 41 bytes long.
bytes keyShareData(uint16_t grease, const key32& pub) {
  writer w;
  const size_t list = w.open(2);
  w.u16(grease);
  w.u16(1);
  w.u8(0);
  w.u16(groupX25519);
  w.u16(32);
  w.put(pub);
  w.close(list);
  return fromWriter(w);
}

// An outer encrypted_client_hello that looks like a real one: HPKE suite
// HKDF-SHA256/AES-128-GCM, a random config id, a fresh X25519 public key as
// its encapsulation and a random payload of a padded inner hello's size.
base::Result<bytes> echGreaseData() {
  // Needed just to derive a valid public key. It is dropped on return, since the payload is random
  // and not encrypted under it.
  key32 secret{};
  randomBytes(secret);
  auto enc = x25519Public(secret);
  if (!enc) return enc.error();
  // One of four sizes, 128, 160, 192 or 224 bytes, plus the tag.
  bytes payload(128 + 32 * randomBelow(4) + aeadTagLength);
  randomBytes(payload);
  writer w;
  w.u8(0);
  w.u16(0x0001);
  w.u16(0x0001);
  w.u8(static_cast<uint8_t>(randomBelow(256)));
  w.u16(32);
  w.put(*enc);
  const size_t p = w.open(2);
  w.put(payload);
  w.close(p);
  return fromWriter(w);
}

base::Result<std::vector<extension>> chromeExtensions(const helloParams& p, const greaseSet& g) {
  auto ech = echGreaseData();
  if (!ech) return ech.error();
  std::vector<extension> e;
  // Like Chrome, no server_name for an address: the extension names hosts only.
  if (!p.serverName.empty() && !base::ipAddress::parse(p.serverName))
    e.push_back({ext::serverName, serverNameData(p.serverName)});
  e.push_back({ext::extendedMasterSecret, {}});
  e.push_back({ext::renegotiationInfo, {0}});
  e.push_back(
      {ext::supportedGroups, u16ListData({g.group, groupX25519, secp256r1, secp384r1}, {}, 2)});
  e.push_back({ext::ecPointFormats, {1, 0}});
  e.push_back({ext::sessionTicket, {}});
  if (!p.alpn.empty()) e.push_back({ext::alpn, alpnData(p.alpn)});
  e.push_back({ext::statusRequest, {1, 0, 0, 0, 0}});
  e.push_back({ext::signatureAlgorithms, u16ListData({}, signatureSchemes, 2)});
  e.push_back({ext::signedCertificateTimestamp, {}});
  e.push_back({ext::keyShare, keyShareData(g.group, p.x25519Public)});
  e.push_back({ext::pskKeyExchangeModes, {1, 1}});
  e.push_back({ext::supportedVersions, u16ListData({g.version, tls13Version, 0x0303}, {}, 1)});
  e.push_back({ext::compressCertificate, {2, static_cast<uint8_t>(brotli >> 8), brotli & 0xff}});
  // Application settings for "h2", as Chrome offers them.
  if (std::find(p.alpn.begin(), p.alpn.end(), "h2") != p.alpn.end())
    e.push_back({ext::applicationSettings, alpnData({"h2"})});
  e.push_back({ext::encryptedClientHello, std::move(*ech)});
  // Chrome permutes every extension but the two GREASE ones around them.
  for (size_t i = e.size(); i > 1; --i)
    std::swap(e[i - 1], e[randomBelow(static_cast<uint32_t>(i))]);
  e.insert(e.begin(), extension{g.firstExtension, {}});
  e.push_back({g.lastExtension, {0}});
  return e;
}

}  // namespace

// The match is exact, so "Chrome" is refused too.
base::Error checkFingerprint(std::string_view name) {
  if (name == "chrome") return {};
  return base::newError("tls: unsupported fingerprint \"" + std::string(name) +
                        "\" (only \"chrome\" is available)");
}

base::Result<builtHello> buildChromeHello(const helloParams& p) {
  if (p.serverName.size() > 255) return base::newError("tls: server name too long");
  for (const auto& n : p.alpn)
    if (n.empty() || n.size() > 255) return base::newError("tls: bad ALPN protocol name");
  const greaseSet g = chooseGrease();
  auto exts = chromeExtensions(p, g);
  if (!exts) return exts.error();
  writer w;
  // The legacy version field stays at TLS 1.2, as TLS 1.3 requires; the real offer is in
  // supported_versions.
  w.u16(0x0303);
  w.put(p.random);
  w.u8(32);
  builtHello out;
  // The 4 is the handshake header, one type byte and three length bytes, that goes in front later.
  // With 2 + 32 + 1 bytes written so far, the session id starts at 39.
  out.sessionIdOffset = 4 + w.bytes().size();
  w.put(bytes(32, 0));
  const size_t cs = w.open(2);
  w.u16(g.suite);
  for (uint16_t s : suites) w.u16(s);
  w.close(cs);
  // One compression method, null, the only one TLS 1.3 permits.
  w.u8(1);
  w.u8(0);
  const size_t all = w.open(2);
  for (const auto& e : *exts) {
    w.u16(e.type);
    const size_t d = w.open(2);
    w.put(e.data);
    w.close(d);
  }
  w.close(all);
  out.message = handshakeMessage(handshakeType::clientHello, w.bytes());
  return out;
}

}  // namespace tessaline::proxy::tls13
