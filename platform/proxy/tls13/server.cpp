/*
 * Runs the server side of a TLS 1.3 handshake over a transport and returns a connection that owns
 * the keyed channel. One serverState passes through the steps: runServer reads the ClientHello,
 * answers it, sends the certificate flight, checks the client's Finished and moves both directions
 * to application keys. The order is fixed, because the secrets, the signature and the Finished
 * values are computed over the transcript as it stands at that moment. An error unwinds to
 * serverHandshake, which sends an alert if the error carries one.
 */
#include "platform/proxy/tls13/server.h"

#include <algorithm>

#include "platform/proxy/tls13/alert.h"
#include "platform/proxy/tls13/key_schedule.h"

namespace tessaline::proxy::tls13 {
namespace {

// Holds config and ch by reference, so both must outlive it. identity is this handshake's own, so
// the hook can replace it without touching config.
struct serverState {
  const serverConfig& config;
  channel& ch;
  handshakeReader hs;
  serverIdentity identity;
  clientHelloInfo hello;
  suiteInfo suite;
  std::string alpn;
  // Handshake messages in order, from ClientHello to the server's Finished. The client's Finished
  // is checked against it but not added.
  bytes transcript;
  handshakeSecrets hsSecrets;

  bytes hash() const { return digest(suite.hash, transcript); }
  void add(std::span<const uint8_t> m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
};

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Error choose(serverState& s) {
  if (!contains(s.hello.versions, tls13Version))
    return alertError(alert::protocolVersion, "tls: the client does not offer TLS 1.3");
  if (!s.hello.x25519Share || s.hello.x25519Share->size() != 32)
    return alertError(alert::handshakeFailure, "tls: the client sent no X25519 key share");
  // Our order decides: with 0x1301 before 0x1302 here, a client listing both in reverse still gets
  // 0x1301. An id findSuite does not know is skipped.
  for (uint16_t id : s.config.suites) {
    if (contains(s.hello.suites, id) && findSuite(id)) {
      s.suite = *findSuite(id);
      break;
    }
  }
  // The id is still 0 when the loop matched nothing.
  if (s.suite.id == 0) return alertError(alert::handshakeFailure, "tls: no cipher suite in common");
  // If either side lists no protocol, alpn stays empty and the handshake goes on; two lists
  // without a match end it.
  if (!s.hello.alpn.empty() && !s.config.alpn.empty()) {
    for (const auto& name : s.config.alpn) {
      if (contains(s.hello.alpn, name)) {
        s.alpn = name;
        break;
      }
    }
    if (s.alpn.empty())
      return alertError(alert::noApplicationProtocol, "tls: no application protocol in common");
  }
  return {};
}

base::Error readHello(serverState& s) {
  auto msg = s.hs.next();
  if (!msg) return msg.error();
  auto hello = parseClientHello(*msg);
  if (!hello) return hello.error();
  s.hello = std::move(*hello);
  // The keys change after this message, so its record must not carry further handshake bytes.
  if (!s.hs.atBoundary())
    return alertError(alert::unexpectedMessage,
                      "tls: handshake data after ClientHello in its record");
  // The hook runs before the chain is checked, so a config without a certificate works if the hook
  // supplies one.
  if (s.config.onClientHello) {
    if (auto err = s.config.onClientHello(s.hello, s.identity))
      return alertError(alert::handshakeFailure, "tls: the client hello was refused", err);
  }
  if (s.identity.chain.empty()) return base::newError("tls: no server certificate");
  return choose(s);
}

base::Error sendServerHello(serverState& s) {
  std::array<uint8_t, 32> random{};
  randomBytes(random);
  key32 secret{};
  randomBytes(secret);
  auto pub = x25519Public(secret);
  if (!pub) return pub.error();
  auto shared = x25519Shared(secret, *s.hello.x25519Share);
  if (!shared)
    return alertError(alert::illegalParameter, "tls: bad client key share", shared.error());
  const bytes sh = buildServerHello(random, s.hello.sessionId, s.suite.id, *pub);
  // Both hellos must be in the transcript before the handshake secrets are derived from its hash.
  s.add(s.hello.raw);
  s.add(sh);
  s.hsSecrets = deriveHandshakeSecrets(s.suite.hash, *shared, s.hash());
  if (auto err = s.ch.out.write(contentType::handshake, sh)) return err;
  // A session id marks a client in middlebox compatibility mode; the dummy ChangeCipherSpec goes
  // out before the keys are set, hence unencrypted.
  if (!s.hello.sessionId.empty()) {
    static constexpr uint8_t ccs[1] = {1};
    if (auto err = s.ch.out.write(contentType::changeCipherSpec, ccs)) return err;
  }
  s.ch.out.setKeys(recordKeysOf(s.suite, s.hsSecrets.server));
  return {};
}

// Builds four messages in one buffer for a single write. Each joins the transcript before the next
// is made: the signature covers everything through Certificate, and Finished everything through
// CertificateVerify.
base::Result<bytes> serverFlight(serverState& s) {
  auto key = loadPrivateKey(s.identity.privateKey);
  if (!key) return key.error();
  auto scheme = schemeForKey(*key);
  if (!scheme) return scheme.error();
  bytes flight = buildEncryptedExtensions(s.alpn);
  s.add(flight);
  const bytes cert = buildCertificate(s.identity.chain);
  s.add(cert);
  flight.insert(flight.end(), cert.begin(), cert.end());
  auto signature = sign(*key, *scheme, serverSignedContent(s.hash()));
  if (!signature) return signature.error();
  const bytes cv = buildCertificateVerify(*scheme, *signature);
  s.add(cv);
  flight.insert(flight.end(), cv.begin(), cv.end());
  const bytes fin = handshakeMessage(
      handshakeType::finished, finishedVerifyData(s.suite.hash, s.hsSecrets.server, s.hash()));
  s.add(fin);
  flight.insert(flight.end(), fin.begin(), fin.end());
  return flight;
}

base::Error readClientFinished(serverState& s) {
  s.ch.in.setKeys(recordKeysOf(s.suite, s.hsSecrets.client));
  auto msg = s.hs.next();
  if (!msg) return msg.error();
  auto verifyData = parseFinished(*msg);
  if (!verifyData) return verifyData.error();
  if (!equalConstantTime(*verifyData,
                         finishedVerifyData(s.suite.hash, s.hsSecrets.client, s.hash())))
    return alertError(alert::decryptError, "tls: the client's Finished does not verify");
  if (!s.hs.atBoundary())
    return alertError(alert::unexpectedMessage, "tls: handshake data after the client's Finished");
  return {};
}

base::Error runServer(serverState& s) {
  if (auto err = readHello(s)) return err;
  if (auto err = sendServerHello(s)) return err;
  auto flight = serverFlight(s);
  if (!flight) return flight.error();
  if (auto err = s.ch.out.write(contentType::handshake, *flight)) return err;
  // The application secrets cover the transcript through the server's Finished, which is where it
  // ends here.
  const applicationSecrets app =
      deriveApplicationSecrets(s.suite.hash, s.hsSecrets.handshakeSecret, s.hash());
  if (auto err = readClientFinished(s)) return err;
  s.ch.in.setKeys(recordKeysOf(s.suite, app.client));
  s.ch.in.allowChangeCipherSpec = false;
  // Outgoing keys change last, so an alert about a bad client Finished still leaves under the
  // handshake keys.
  s.ch.out.setKeys(recordKeysOf(s.suite, app.server));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<connection>> serverHandshake(std::unique_ptr<Stream> transport,
                                                          const serverConfig& config) {
  if (!transport) return base::newError("tls: no transport");
  auto ch = std::make_unique<channel>(std::move(transport));
  serverState s{config, *ch, handshakeReader(ch->in), config.identity, {}, {}, {}, {}, {}};
  if (auto err = runServer(s)) {
    if (auto code = alertOf(err)) sendAlert(ch->out, static_cast<uint8_t>(*code));
    return err;
  }
  return std::make_unique<connection>(std::move(ch), s.alpn, s.suite.id);
}

}  // namespace tessaline::proxy::tls13
