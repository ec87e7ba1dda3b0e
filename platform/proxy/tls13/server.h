// The server half: one certificate chain and key from the caller, X25519
// only, the suite and ALPN chosen from the client's lists, and a look at the
// raw ClientHello before any answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/proxy/stream.h"
#include "platform/proxy/tls13/connection.h"
#include "platform/proxy/tls13/messages.h"

namespace tessaline::proxy::tls13 {

struct serverIdentity {
  std::vector<bytes> chain;  // leaf first, DER
  bytes privateKey;          // PKCS#8 DER: Ed25519, ECDSA P-256/P-384 or RSA
};

// Sees the hello before the server answers; may replace the identity (a
// certificate made for this hello). An error ends the handshake.
using clientHelloHook = std::function<base::Error(const clientHelloInfo&, serverIdentity&)>;

struct serverConfig {
  serverIdentity identity;
  // Our preference order; the first the client also lists wins.
  std::vector<std::string> alpn;
  std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
  clientHelloHook onClientHello;
};

base::Result<std::unique_ptr<connection>> serverHandshake(std::unique_ptr<Stream> transport,
                                                          const serverConfig& config);

}  // namespace tessaline::proxy::tls13
