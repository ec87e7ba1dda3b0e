/*
 * Runs the client side of a TLS 1.3 handshake over a channel and turns that channel into a
 * connection. The steps run in a fixed order: hello, ServerHello, the encrypted server flight,
 * then the client's Finished. They share one clientState, whose transcript collects the handshake
 * messages as they pass. Keys, signatures and Finished values are computed from the transcript as
 * it stands at that moment, so the place of an add() call matters as much as the check beside it.
 * An error from any step ends up in clientHandshake, which sends the matching alert.
 */
#include "platform/proxy/tls13/client.h"

#include <algorithm>

#include "platform/proxy/tls13/alert.h"
#include "platform/proxy/tls13/chrome_hello.h"
#include "platform/proxy/tls13/key_schedule.h"
#include "platform/proxy/tls13/messages.h"

namespace tessaline::proxy::tls13 {
namespace {

// These are the same six schemes schemeOf() in crypto.cpp knows. One added only here would pass
// the check in readCertificateVerify and then fail in verifySignature.
constexpr std::array<uint16_t, 6> acceptedSchemes = {ecdsaSecp256r1Sha256, ecdsaSecp384r1Sha384,
                                                     rsaPssRsaeSha256,     rsaPssRsaeSha384,
                                                     rsaPssRsaeSha512,     ed25519Scheme};

// Holds references to the config and the channel, so it must not outlive either; clientHandshake
// keeps both alive for the whole run.
struct clientState {
  const clientConfig& config;
  channel& ch;
  handshakeReader hs;
  std::array<uint8_t, 32> random{};
  key32 secret{};
  bytes sessionId;
  // Whole messages rather than a running hash, because the hash function is known only once
  // ServerHello names the suite.
  bytes transcript;
  suiteInfo suite;
  std::array<uint8_t, 32> serverRandom{};
  // Its client secret stays empty until ServerHello is accepted; clientHandshake relies on that to
  // choose how an alert is protected.
  handshakeSecrets hsSecrets;
  std::string alpn;
  std::optional<bytes> certificateRequest;
  std::vector<bytes> chain;

  bytes hash() const { return digest(suite.hash, transcript); }
  void add(std::span<const uint8_t> m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
};

base::Error sendHello(clientState& s) {
  s.random = s.config.random.value_or(std::array<uint8_t, 32>{});
  if (!s.config.random) randomBytes(s.random);
  if (s.config.keyShareSecret) {
    s.secret = *s.config.keyShareSecret;
  } else {
    randomBytes(s.secret);
  }
  auto pub = x25519Public(s.secret);
  if (!pub) return pub.error();
  auto hello = buildChromeHello({s.config.serverName, s.config.alpn, s.random, *pub});
  if (!hello) return hello.error();
  std::array<uint8_t, 32> sid{};
  if (s.config.sessionId) {
    // The hook runs while the id in the message is still zero, so an id computed over the hello
    // does not depend on itself.
    auto filled = s.config.sessionId({hello->message, s.random, s.secret});
    if (!filled) return base::wrap("tls: filling the session id", filled.error());
    sid = *filled;
  } else {
    randomBytes(sid);
  }
  std::copy(sid.begin(), sid.end(),
            hello->message.begin() + static_cast<ptrdiff_t>(hello->sessionIdOffset));
  s.sessionId.assign(sid.begin(), sid.end());
  // Added only after the id is in place: the server hashes the hello as it was sent, and a zeroed
  // id here would give the two sides different keys.
  s.add(hello->message);
  // Only the first hello record carries 0x0301, which TLS 1.3 permits for compatibility. The usual
  // value is restored before the result is looked at, so a failed write leaves it right for the
  // alert.
  s.ch.out.plainVersion = 0x0301;
  base::Error err = s.ch.out.write(contentType::handshake, hello->message);
  s.ch.out.plainVersion = 0x0303;
  return err;
}

base::Error readServerHello(clientState& s) {
  auto msg = s.hs.next();
  if (!msg) return msg.error();
  auto sh = parseServerHello(*msg);
  if (!sh) return sh.error();
  if (sh->helloRetryRequest)
    return alertError(alert::handshakeFailure,
                      "tls: the server asked for a HelloRetryRequest (only X25519 is offered)");
  if (sh->version != tls13Version)
    return alertError(alert::protocolVersion, "tls: the server does not speak TLS 1.3");
  if (sh->sessionId != s.sessionId)
    return alertError(alert::illegalParameter, "tls: the server did not echo the session id");
  auto suite = findSuite(sh->suite);
  if (!suite)
    return alertError(alert::illegalParameter, "tls: the server chose a suite not offered");
  auto shared = x25519Shared(s.secret, sh->x25519Share);
  if (!shared)
    return alertError(alert::illegalParameter, "tls: bad server key share", shared.error());
  s.suite = *suite;
  s.serverRandom = sh->random;
  // The handshake secrets cover ClientHello through ServerHello, so the message has to be in the
  // transcript before they are derived.
  s.add(*msg);
  s.hsSecrets = deriveHandshakeSecrets(s.suite.hash, *shared, s.hash());
  // Bytes left over here arrived unencrypted, yet would be taken for part of the protected flight
  // that follows.
  if (!s.hs.atBoundary())
    return alertError(alert::unexpectedMessage,
                      "tls: handshake data after ServerHello in its record");
  // Only reading switches keys now. Writing stays in plaintext until sendClientFinished has sent
  // its change_cipher_spec.
  s.ch.in.setKeys(recordKeysOf(s.suite, s.hsSecrets.server));
  return {};
}

// Needs s.chain filled with at least the leaf. The signature covers the transcript up to and
// including Certificate, so the hash is taken before this message is added.
base::Error readCertificateVerify(clientState& s, std::span<const uint8_t> msg) {
  auto cv = parseCertificateVerify(msg);
  if (!cv) return cv.error();
  if (std::find(acceptedSchemes.begin(), acceptedSchemes.end(), cv->scheme) ==
      acceptedSchemes.end())
    return alertError(alert::illegalParameter, "tls: the server signed with a scheme not accepted");
  auto key = certificatePublicKey(s.chain.front());
  if (!key) return alertError(alert::badCertificate, "tls: the server's certificate", key.error());
  if (auto err = verifySignature(*key, cv->scheme, serverSignedContent(s.hash()), cv->signature))
    return alertError(alert::decryptError, "tls: CertificateVerify", err);
  s.add(msg);
  // The context only refers to the state and the config; a verifier that wants to keep anything
  // past its call has to copy it.
  const certificateContext ctx{s.chain,    s.config.serverName, s.random, s.serverRandom,
                               s.suite.id, cv->scheme,          s.alpn};
  if (auto err = s.config.verifier(ctx))
    return alertError(alert::badCertificate, "tls: the server's certificate was refused", err);
  return {};
}

base::Error readServerFlight(clientState& s) {
  auto ee = s.hs.next();
  if (!ee) return ee.error();
  auto alpn = parseEncryptedExtensions(*ee, s.config.alpn);
  if (!alpn) return alpn.error();
  s.alpn = *alpn;
  s.add(*ee);
  auto msg = s.hs.next();
  if (!msg) return msg.error();
  // CertificateRequest is optional, so the type byte decides whether this message is it or already
  // the Certificate.
  if (!msg->empty() && (*msg)[0] == static_cast<uint8_t>(handshakeType::certificateRequest)) {
    auto context = parseCertificateRequest(*msg);
    if (!context) return context.error();
    s.certificateRequest = *context;
    s.add(*msg);
    msg = s.hs.next();
    if (!msg) return msg.error();
  }
  auto chain = parseCertificate(*msg);
  if (!chain) return chain.error();
  s.chain = std::move(*chain);
  s.add(*msg);
  auto cv = s.hs.next();
  if (!cv) return cv.error();
  if (auto err = readCertificateVerify(s, *cv)) return err;
  auto fin = s.hs.next();
  if (!fin) return fin.error();
  auto verifyData = parseFinished(*fin);
  if (!verifyData) return verifyData.error();
  // The server's Finished covers everything before itself, so it joins the transcript only after
  // this comparison.
  if (!equalConstantTime(*verifyData,
                         finishedVerifyData(s.suite.hash, s.hsSecrets.server, s.hash())))
    return alertError(alert::decryptError, "tls: the server's Finished does not verify");
  s.add(*fin);
  // The read keys change again after this message, so it too must end its record.
  if (!s.hs.atBoundary())
    return alertError(alert::unexpectedMessage, "tls: handshake data after the server's Finished");
  return {};
}

base::Error sendClientFinished(clientState& s, const applicationSecrets& app) {
  // Middlebox compatibility, as a client with a session id sends it.
  static constexpr uint8_t ccs[1] = {1};
  // Has to go out before setKeys, since change_cipher_spec is sent unprotected.
  if (auto err = s.ch.out.write(contentType::changeCipherSpec, ccs)) return err;
  s.ch.out.setKeys(recordKeysOf(s.suite, s.hsSecrets.client));
  bytes flight;
  if (s.certificateRequest) {
    const bytes empty = buildEmptyCertificate(*s.certificateRequest);
    // The client's Finished covers its own Certificate, even an empty one, so this is added before
    // the Finished is computed.
    s.add(empty);
    flight = empty;
  }
  const bytes fin = handshakeMessage(
      handshakeType::finished, finishedVerifyData(s.suite.hash, s.hsSecrets.client, s.hash()));
  flight.insert(flight.end(), fin.begin(), fin.end());
  if (auto err = s.ch.out.write(contentType::handshake, flight)) return err;
  // The flight goes out under the handshake keys and only what follows uses the application keys.
  // The Finished is not added to the transcript, as nothing hashes it afterwards.
  s.ch.out.setKeys(recordKeysOf(s.suite, app.client));
  return {};
}

base::Error runClient(clientState& s) {
  if (auto err = sendHello(s)) return err;
  if (auto err = readServerHello(s)) return err;
  if (auto err = readServerFlight(s)) return err;
  // The application secrets cover the transcript through the server's Finished. Deriving them
  // after sendClientFinished could include the empty Certificate and give keys the server does not
  // have.
  const applicationSecrets app =
      deriveApplicationSecrets(s.suite.hash, s.hsSecrets.handshakeSecret, s.hash());
  s.ch.in.setKeys(recordKeysOf(s.suite, app.server));
  s.ch.in.allowChangeCipherSpec = false;
  return sendClientFinished(s, app);
}

}  // namespace

// Takes the transport over at once: on any error it is destroyed along with the channel.
base::Result<std::unique_ptr<connection>> clientHandshake(std::unique_ptr<Stream> transport,
                                                          const clientConfig& config) {
  if (auto err = checkFingerprint(config.fingerprint)) return err;
  if (!config.verifier) return base::newError("tls: no certificate verifier");
  if (!transport) return base::newError("tls: no transport");
  auto ch = std::make_unique<channel>(std::move(transport));
  clientState s{config, *ch, handshakeReader(ch->in)};
  if (auto err = runClient(s)) {
    // Once past ServerHello the server reads under our handshake keys.
    if (!s.hsSecrets.client.empty() && !ch->out.keys())
      ch->out.setKeys(recordKeysOf(s.suite, s.hsSecrets.client));
    // An error that carries no alert code is returned without sending anything.
    if (auto code = alertOf(err)) sendAlert(ch->out, static_cast<uint8_t>(*code));
    return err;
  }
  return std::make_unique<connection>(std::move(ch), s.alpn, s.suite.id);
}

}  // namespace tessaline::proxy::tls13
