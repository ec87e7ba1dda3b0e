// Handshake messages: framing, the hellos both ways, EncryptedExtensions,
// Certificate, CertificateVerify's signed content, Finished and KeyUpdate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/tls13/crypto.h"
#include "platform/proxy/tls13/record.h"

namespace tessaline::proxy::tls13 {

enum class handshakeType : uint8_t {
  clientHello = 1,
  serverHello = 2,
  newSessionTicket = 4,
  encryptedExtensions = 8,
  certificate = 11,
  certificateRequest = 13,
  certificateVerify = 15,
  finished = 20,
  keyUpdate = 24,
};

namespace ext {
inline constexpr uint16_t serverName = 0;
inline constexpr uint16_t statusRequest = 5;
inline constexpr uint16_t supportedGroups = 10;
inline constexpr uint16_t ecPointFormats = 11;
inline constexpr uint16_t signatureAlgorithms = 13;
inline constexpr uint16_t alpn = 16;
inline constexpr uint16_t signedCertificateTimestamp = 18;
inline constexpr uint16_t extendedMasterSecret = 23;
inline constexpr uint16_t compressCertificate = 27;
inline constexpr uint16_t sessionTicket = 35;
inline constexpr uint16_t preSharedKey = 41;
inline constexpr uint16_t supportedVersions = 43;
inline constexpr uint16_t cookie = 44;
inline constexpr uint16_t pskKeyExchangeModes = 45;
inline constexpr uint16_t keyShare = 51;
inline constexpr uint16_t applicationSettings = 17613;
inline constexpr uint16_t encryptedClientHello = 0xfe0d;
inline constexpr uint16_t renegotiationInfo = 0xff01;
}  // namespace ext

inline constexpr uint16_t groupX25519 = 0x001d;
inline constexpr uint16_t tls13Version = 0x0304;
inline constexpr size_t maxHandshakeMessage = 1 << 17;

// True for the reserved GREASE values 0x?a?a.
bool isGrease(uint16_t v);

// Type, 24-bit length, body.
bytes handshakeMessage(handshakeType type, std::span<const uint8_t> body);

// Whole handshake messages out of records; a peer's alert ends it as an error.
class handshakeReader {
 public:
  explicit handshakeReader(recordReader& r) : records_(r) {}
  // The next message, header included.
  base::Result<bytes> next();
  // True when no partial message waits (keys change only on a boundary).
  bool atBoundary() const { return pending_.empty(); }

 private:
  recordReader& records_;
  bytes pending_;
};

struct clientHelloInfo {
  bytes raw;  // the whole message, header included
  std::array<uint8_t, 32> random{};
  bytes sessionId;
  size_t sessionIdOffset = 0;  // of the session id bytes within raw
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;  // in the order sent
  std::string serverName;
  std::vector<std::string> alpn;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signatureSchemes;
  std::optional<bytes> x25519Share;
};
base::Result<clientHelloInfo> parseClientHello(std::span<const uint8_t> message);

struct serverHelloInfo {
  std::array<uint8_t, 32> random{};
  bytes sessionId;
  uint16_t suite = 0;
  uint16_t version = 0;  // from supported_versions; 0 when absent
  bytes x25519Share;
  bool helloRetryRequest = false;
};
base::Result<serverHelloInfo> parseServerHello(std::span<const uint8_t> message);
bytes buildServerHello(const std::array<uint8_t, 32>& random, std::span<const uint8_t> sessionId,
                       uint16_t suite, const key32& x25519Public);

// The ALPN the server chose, empty for none; offered limits what it may say.
base::Result<std::string> parseEncryptedExtensions(std::span<const uint8_t> message,
                                                   const std::vector<std::string>& offered);
bytes buildEncryptedExtensions(const std::string& alpn);

base::Result<std::vector<bytes>> parseCertificate(std::span<const uint8_t> message);
bytes buildCertificate(const std::vector<bytes>& chain);

struct certificateVerifyInfo {
  uint16_t scheme = 0;
  bytes signature;
};
base::Result<certificateVerifyInfo> parseCertificateVerify(std::span<const uint8_t> message);
bytes buildCertificateVerify(uint16_t scheme, std::span<const uint8_t> signature);
// What the server signs: 64 spaces, the context string, a zero, the hash.
bytes serverSignedContent(std::span<const uint8_t> transcriptHash);

base::Result<bytes> parseFinished(std::span<const uint8_t> message);

// The request context of a CertificateRequest.
base::Result<bytes> parseCertificateRequest(std::span<const uint8_t> message);
bytes buildEmptyCertificate(std::span<const uint8_t> requestContext);

}  // namespace tessaline::proxy::tls13
