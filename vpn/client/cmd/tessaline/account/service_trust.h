// Trust in the account service's certificate: a chain to a trusted root, or
// else the SHA-256 pin of the leaf certificate that the user confirmed once,
// kept in "pins.json". Also the checks of a gateway address.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/winsock2.h"

namespace tessaline {

// Trimmed, every ':' removed, lower case.
std::string normalizePin(std::string_view pin);

// What a TLS connection verifies.
struct tlsConfig {
  // Sent as SNI and, with ordinary verification, matched by the certificate.
  std::string serverName;
  // No check at all (only fetchServerFingerprint uses this).
  bool insecureSkipVerify = false;
  // Pinned mode when set: the normalised pin; the chain, dates and name are
  // not verified, the leaf's digest must match.
  std::optional<std::string> pin;
  // ALPN protocols offered, in order.
  std::vector<std::string> nextProtos;
};

// The configuration of a pin: ordinary verification for the empty pin,
// else pinned mode.
tlsConfig pinnedTLSConfig(std::string_view pin);

// The pin check of a leaf certificate's DER, in constant time over all 32
// bytes: nil, "invalid pinned certificate fingerprint" or the mismatch text.
base::Error checkPinnedLeaf(std::string_view normalizedPin, std::string_view leafDER);

// The trusted roots: the Windows system store ("ROOT"). A test may name a
// PEM file of roots that takes its place within its own process; empty
// means the system store. Builds that allow endpoint overrides also take
// such a file from TESSALINE_TRUSTED_ROOTS when none is set in process.
inline constexpr const char* kTrustedRootsEnv = "TESSALINE_TRUSTED_ROOTS";
void setTrustedRootsFile(std::string path);
std::string trustedRootsFile();
// Loads those roots into ctx.
base::Error loadTrustedRoots(SSL_CTX* ctx);

// A completed TLS client connection over a socket.
class tlsConn {
 public:
  tlsConn();
  ~tlsConn();
  tlsConn(tlsConn&&) noexcept;
  tlsConn& operator=(tlsConn&&) noexcept;
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  explicit operator bool() const;
  // DER of the leaf certificate; empty when none was presented.
  std::string leafDER() const;
  std::string alpn() const;
  void close();

  struct state;
  explicit tlsConn(std::unique_ptr<state> s);

 private:
  std::unique_ptr<state> s_;
};

// The certificate fault found by an ordinary verification.
struct certificateVerifyError : base::ErrorNode {
  long code = 0;  // X509_V_ERR_*
  std::string text;
  std::string message() const override { return text; }
  // The chain reaches no trusted root (Go's "unknown authority").
  bool unknownAuthority() const;
};

// Handshake over fd (owned by the result on success, closed on failure)
// under the context.
base::Result<tlsConn> tlsHandshake(const base::ContextPtr& ctx, win::SOCKET fd,
                                   const tlsConfig& config);

// DialTLSContext of the shared cache with network "tcp".
base::Result<tlsConn> dialControlPlaneTLS(const base::ContextPtr& ctx, const std::string& gateway,
                                          const tlsConfig& config);

// The leaf's pin as the gateway presents it (no verification, 8 s).
base::Result<std::string> fetchServerFingerprint(const std::string& gateway);
// True when the chain verifies; false without error when the only fault is
// an unknown authority.
base::Result<bool> gatewayHasTrustedCertificate(const std::string& gateway);

class pinStore {
 public:
  // Stored pin for the exact gateway text.
  std::optional<std::string> get(const std::string& gateway) const;
  // Stores the pair and rewrites the file (flushed, then moved into place).
  base::Error set(const std::string& gateway, const std::string& pin);

  std::string path;
  std::map<std::string, std::string> pins;
};
base::Result<pinStore> openPinStore();

// Gateway texts: "host:port" with an IPv6 host in brackets.
base::Result<std::string> normalizeGateway(std::string_view text);
base::Error validateGatewayPort(std::string_view port);

}  // namespace tessaline
