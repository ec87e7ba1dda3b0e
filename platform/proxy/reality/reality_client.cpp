/*
 * Runs a TLS 1.3 client handshake with two hooks that share one auth key. The session id hook
 * derives the key and seals the client's record into the hello, and the verifier later judges the
 * server's first certificate with the same key. The hook therefore has to run before the verifier,
 * which refuses when no key is set.
 */
#include "platform/proxy/reality/reality_client.h"

#include <openssl/crypto.h>

#include <chrono>

#include "platform/proxy/reality/reality_certificate.h"
#include "platform/proxy/tls13/client.h"

namespace tessaline::proxy::reality {
namespace {

namespace tls = tessaline::proxy::tls13;

// The auth key lives from the hello to the server's certificate.
struct handshakeKey {
  std::optional<key32> value;
  ~handshakeKey() {
    // The destructor wipes the key on each return path of the handshake, failed ones included.
    if (value) OPENSSL_cleanse(value->data(), value->size());
  }
};

tls::sessionIdHook sealer(const clientOptions& o, handshakeKey& key) {
  // The hook holds references to the options and the key, so both must outlive the handshake that
  // calls it.
  return
      [&o, &key](
          const tls::helloForSessionId& h) -> base::Result<std::array<uint8_t, sessionIdLength>> {
        auto derived = deriveAuthKey(h.keyShareSecret, o.publicKey, h.random);
        if (!derived) return derived.error();
        // The key is stored for the verifier, which has no access to the key share secret.
        key.value = *derived;
        sessionPlain plain;
        plain.version = clientVersion;
        plain.unixTime = o.now ? o.now() : systemUnixTime();
        plain.shortId = o.shortId;
        return sealSessionId(*key.value, h.random, h.helloWithZeroSessionId, plain);
      };
}

}  // namespace

uint32_t systemUnixTime() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

base::Result<std::unique_ptr<Stream>> clientHandshake(std::unique_ptr<Stream> tcp,
                                                      const clientOptions& options) {
  handshakeKey key;
  tls::clientConfig c;
  c.serverName = options.serverName;
  c.fingerprint = options.fingerprint;
  c.random = options.random;
  c.keyShareSecret = options.keyShareSecret;
  c.sessionId = sealer(options, key);
  c.verifier = [&key](const tls::certificateContext& ctx) -> base::Error {
    // A missing key or an empty chain counts as a failed proof, and front() would be undefined on
    // an empty chain.
    if (!key.value || ctx.chain.empty()) return errAuthenticationFailed();
    return checkServerCertificate(*key.value, ctx.chain.front());
  };
  auto conn = tls::clientHandshake(std::move(tcp), c);
  if (!conn) {
    // The verifier's refusal is returned bare, so callers see the same error as from the
    // certificate check; other failures gain a prefix.
    if (base::is(conn.error(), errAuthenticationFailed())) return errAuthenticationFailed();
    return base::wrap("reality: handshake", conn.error());
  }
  return std::unique_ptr<Stream>(std::move(*conn));
}

}  // namespace tessaline::proxy::reality
