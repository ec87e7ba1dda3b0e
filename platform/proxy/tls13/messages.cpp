/*
 * Turns handshake messages into structs and builds the ones to send. handshakeReader::next joins
 * record data into whole messages; a parser takes one with its four-byte header, has bodyOf check
 * type and length, and walks the body with a reader. Reader failures are looked at after a run of
 * fields and not after each, so parsed values count only once done() or failed() has been asked.
 * The message builders write a body with a writer, where open and close bracket a length-prefixed
 * part, and finish in handshakeMessage. Errors found here name a TLS alert.
 */
#include "platform/proxy/tls13/messages.h"

#include <algorithm>
#include <cstring>

#include "platform/proxy/tls13/alert.h"
#include "platform/proxy/tls13/wire.h"

namespace tessaline::proxy::tls13 {
namespace {

// SHA-256("HelloRetryRequest"): the random that marks a retry request.
constexpr std::array<uint8_t, 32> retryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

base::Error malformed(const char* what) {
  return alertError(alert::decodeError, std::string("tls: malformed ") + what);
}

// The body of a message of the expected type.
base::Result<std::span<const uint8_t>> bodyOf(std::span<const uint8_t> message, handshakeType type,
                                              const char* what) {
  // The size test has to come first: it guards the four header bytes read here and on the next
  // line.
  if (message.size() < 4 || message[0] != static_cast<uint8_t>(type)) return malformed(what);
  const size_t len = static_cast<size_t>(message[1] << 16 | message[2] << 8 | message[3]);
  // The length must match exactly, so a 10-byte message has to declare 6; neither a cut message
  // nor trailing bytes get through.
  if (len != message.size() - 4) return malformed(what);
  return message.subspan(4);
}

// Reads to the end of data. ok is only ever cleared here, so a caller can gather the failures of
// several calls in one flag. An odd length fails: of 3 bytes, the second u16 finds just one.
std::vector<uint16_t> u16List(std::span<const uint8_t> data, bool& ok) {
  std::vector<uint16_t> out;
  reader r(data);
  while (!r.empty()) out.push_back(r.u16());
  ok = ok && !r.failed();
  return out;
}

// The data is a 16-bit list length, then names with an 8-bit length each: 00 03 02 68 32 gives the
// one name "h2". Bytes after the list or an empty name clear ok, and the names returned are then
// not to be used.
std::vector<std::string> alpnList(std::span<const uint8_t> data, bool& ok) {
  std::vector<std::string> out;
  reader r(data);
  reader list(r.vec16());
  ok = ok && r.done();
  while (!list.empty()) {
    auto name = list.vec8();
    if (name.empty()) ok = false;
    out.emplace_back(name.begin(), name.end());
  }
  ok = ok && !list.failed();
  return out;
}

// Stores what one ClientHello extension says in info. Types without a case are accepted unread,
// since a client may offer things the server does not know; parseClientHello still records their
// numbers.
void clientExtension(clientHelloInfo& info, uint16_t type, std::span<const uint8_t> data,
                     bool& ok) {
  reader r(data);
  switch (type) {
    case ext::serverName: {
      reader list(r.vec16());
      while (!list.empty()) {
        const uint8_t kind = list.u8();
        auto name = list.vec16();
        // Name type 0 is a host name; entries of other types are read past, and of several host
        // names the last one stays.
        if (kind == 0) info.serverName.assign(name.begin(), name.end());
      }
      ok = ok && !list.failed() && r.done();
      break;
    }
    case ext::alpn:
      info.alpn = alpnList(data, ok);
      break;
    case ext::supportedVersions:
      info.versions = u16List(r.vec8(), ok);
      ok = ok && r.done();
      break;
    case ext::supportedGroups:
      info.groups = u16List(r.vec16(), ok);
      ok = ok && r.done();
      break;
    case ext::signatureAlgorithms:
      info.signatureSchemes = u16List(r.vec16(), ok);
      ok = ok && r.done();
      break;
    case ext::keyShare: {
      reader list(r.vec16());
      while (!list.empty()) {
        const uint16_t group = list.u16();
        auto share = list.vec16();
        // The first X25519 share is kept. Shares of other groups are still read in full so that
        // the list stays in step.
        if (group == groupX25519 && !info.x25519Share)
          info.x25519Share = bytes(share.begin(), share.end());
      }
      ok = ok && !list.failed() && r.done();
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool isGrease(uint16_t v) {
  // The mask wants both low nibbles to be a, and the second test wants equal bytes: 0x1a1a passes
  // both, while 0x1a2a passes the mask but fails on 0x1a against 0x2a.
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

bytes handshakeMessage(handshakeType type, std::span<const uint8_t> body) {
  writer w;
  w.u8(static_cast<uint8_t>(type));
  w.u24(static_cast<uint32_t>(body.size()));
  w.put(body);
  return std::move(w.bytes());
}

// Message and record borders are independent, so pending_ is searched for a whole message before
// another record is read. With 100 bytes pending and a first message of 4 + 60, 64 bytes are
// returned and 36 stay for the next call.
base::Result<bytes> handshakeReader::next() {
  for (;;) {
    if (pending_.size() >= 4) {
      const size_t len = static_cast<size_t>(pending_[1] << 16 | pending_[2] << 8 | pending_[3]);
      // Judged from the header alone, so an oversized message is refused without collecting its
      // body first.
      if (len > maxHandshakeMessage)
        return alertError(alert::decodeError, "tls: handshake message too long");
      if (pending_.size() >= 4 + len) {
        bytes msg(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(4 + len));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(4 + len));
        return msg;
      }
    }
    auto rec = records_.read();
    if (!rec) return rec.error();
    if (rec->type == contentType::alert) {
      if (rec->data.size() != 2) return malformed("alert");
      // Byte 0 is the alert level, which is not looked at; byte 1 says which alert it is.
      return peerAlert(rec->data[1]);
    }
    if (rec->type != contentType::handshake)
      return alertError(alert::unexpectedMessage, "tls: expected a handshake message");
    pending_.insert(pending_.end(), rec->data.begin(), rec->data.end());
  }
}

base::Result<clientHelloInfo> parseClientHello(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::clientHello, "ClientHello");
  if (!body) return body.error();
  clientHelloInfo info;
  info.raw.assign(message.begin(), message.end());
  reader r(*body);
  r.u16();  // legacy_version
  auto random = r.take(32);
  // A short message gives an empty span here, and copying from it would be pointless; random then
  // stays zero and the r.done() below rejects the message.
  if (!random.empty()) std::copy(random.begin(), random.end(), info.random.begin());
  const uint8_t sidLength = r.u8();
  // Counted from the start of raw: 4 header bytes, 2 of version, 32 of random and the length byte,
  // so the session id begins at offset 39.
  info.sessionIdOffset = 4 + 2 + 32 + 1;
  auto sid = r.take(sidLength);
  if (sidLength > 32) return malformed("ClientHello session id");
  info.sessionId.assign(sid.begin(), sid.end());
  bool ok = true;
  info.suites = u16List(r.vec16(), ok);
  auto compression = r.vec8();
  // TLS 1.3 permits exactly one compression method, null, so a longer list is refused even if it
  // contains 0.
  if (compression.size() != 1 || compression[0] != 0) ok = false;
  reader exts(r.vec16());
  ok = ok && r.done();
  while (ok && !exts.empty()) {
    const uint16_t type = exts.u16();
    auto data = exts.vec16();
    // Unknown types are recorded too, so repeating one of those is refused just like repeating a
    // known one. The loop ends at the first failure because it tests ok.
    if (std::find(info.extensions.begin(), info.extensions.end(), type) != info.extensions.end())
      ok = false;  // an extension twice
    info.extensions.push_back(type);
    clientExtension(info, type, data, ok);
  }
  if (!ok || exts.failed()) return malformed("ClientHello");
  return info;
}

base::Result<serverHelloInfo> parseServerHello(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::serverHello, "ServerHello");
  if (!body) return body.error();
  serverHelloInfo info;
  reader r(*body);
  r.u16();
  auto random = r.take(32);
  if (!random.empty()) std::copy(random.begin(), random.end(), info.random.begin());
  auto sid = r.vec8();
  info.sessionId.assign(sid.begin(), sid.end());
  info.suite = r.u16();
  const uint8_t compression = r.u8();
  reader exts(r.vec16());
  if (!r.done() || compression != 0) return malformed("ServerHello");
  // A retry request has the same message type as a ServerHello and differs by this random. It must
  // be settled before the extensions are read, because key_share has another layout and cookie is
  // allowed only in a retry.
  info.helloRetryRequest = info.random == retryRandom;
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    const uint16_t type = exts.u16();
    reader data(exts.vec16());
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return malformed("ServerHello");
    seen.push_back(type);
    if (type == ext::supportedVersions) {
      info.version = data.u16();
    } else if (type == ext::keyShare) {
      if (info.helloRetryRequest) {
        // A retry names a group and carries no key, so x25519Share stays empty.
        data.u16();  // the group asked for
      } else {
        if (data.u16() != groupX25519)
          return alertError(alert::illegalParameter, "tls: server key share is not X25519");
        auto share = data.vec16();
        info.x25519Share.assign(share.begin(), share.end());
      }
    } else if (type == ext::cookie && info.helloRetryRequest) {
      data.vec16();
    } else {
      // Stricter than for a ClientHello: a server may only answer with extensions that belong in
      // this message, so an unknown one ends the handshake.
      return alertError(alert::unsupportedExtension, "tls: unexpected ServerHello extension");
    }
    // Each branch has to use up its extension exactly; leftover bytes are an error as much as
    // missing ones.
    if (!data.done()) return malformed("ServerHello extension");
  }
  if (exts.failed()) return malformed("ServerHello");
  return info;
}

bytes buildServerHello(const std::array<uint8_t, 32>& random, std::span<const uint8_t> sessionId,
                       uint16_t suite, const key32& x25519Public) {
  writer w;
  // The legacy version field stays at TLS 1.2; the real version is carried by supported_versions
  // below.
  w.u16(0x0303);
  w.put(random);
  w.u8(static_cast<uint8_t>(sessionId.size()));
  w.put(sessionId);
  w.u16(suite);
  w.u8(0);
  const size_t exts = w.open(2);
  w.u16(ext::supportedVersions);
  w.u16(2);
  w.u16(tls13Version);
  w.u16(ext::keyShare);
  // The length covers group, key length and key, 2 + 2 + 32 = 36 bytes. It sits inside exts, so it
  // is closed before exts is.
  const size_t share = w.open(2);
  w.u16(groupX25519);
  w.u16(32);
  w.put(x25519Public);
  w.close(share);
  w.close(exts);
  return handshakeMessage(handshakeType::serverHello, w.bytes());
}

base::Result<std::string> parseEncryptedExtensions(std::span<const uint8_t> message,
                                                   const std::vector<std::string>& offered) {
  auto body = bodyOf(message, handshakeType::encryptedExtensions, "EncryptedExtensions");
  if (!body) return body.error();
  reader r(*body);
  reader exts(r.vec16());
  if (!r.done()) return malformed("EncryptedExtensions");
  std::string chosen;
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    const uint16_t type = exts.u16();
    auto data = exts.vec16();
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return malformed("EncryptedExtensions");
    seen.push_back(type);
    switch (type) {
      case ext::alpn: {
        bool ok = true;
        auto names = alpnList(data, ok);
        // The server picks one protocol, so a list of two is malformed even if both were offered.
        if (!ok || names.size() != 1) return malformed("ALPN");
        if (std::find(offered.begin(), offered.end(), names[0]) == offered.end())
          return alertError(alert::illegalParameter, "tls: server chose an ALPN not offered");
        chosen = names[0];
        break;
      }
      // Acknowledgements and hints a client may ignore.
      case ext::serverName:
      case ext::supportedGroups:
      case ext::encryptedClientHello:
        break;
      default:
        return alertError(
            alert::unsupportedExtension,
            "tls: unexpected extension " + std::to_string(type) + " in EncryptedExtensions");
    }
  }
  if (exts.failed()) return malformed("EncryptedExtensions");
  return chosen;
}

// An empty alpn leaves the extension out, but the extension list is still written with length
// zero, because parseEncryptedExtensions and other peers expect the field.
bytes buildEncryptedExtensions(const std::string& alpn) {
  writer w;
  const size_t exts = w.open(2);
  if (!alpn.empty()) {
    w.u16(ext::alpn);
    const size_t data = w.open(2);
    // Two nested lengths are needed, one for the extension and one for the name list: for "h2" the
    // list holds 1 + 2 = 3 bytes and the extension 2 + 3 = 5.
    const size_t list = w.open(2);
    w.u8(static_cast<uint8_t>(alpn.size()));
    w.put(std::span(reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()));
    w.close(list);
    w.close(data);
  }
  w.close(exts);
  return handshakeMessage(handshakeType::encryptedExtensions, w.bytes());
}

base::Result<std::vector<bytes>> parseCertificate(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::certificate, "Certificate");
  if (!body) return body.error();
  reader r(*body);
  // The request context is empty for a server's certificate in the handshake; it is filled only
  // when answering a request.
  if (!r.vec8().empty()) return malformed("Certificate request context");
  reader list(r.vec24());
  if (!r.done()) return malformed("Certificate");
  std::vector<bytes> chain;
  while (!list.empty()) {
    auto der = list.vec24();
    list.vec16();  // per-certificate extensions: nothing we asked for
    if (der.empty()) return malformed("Certificate entry");
    chain.emplace_back(der.begin(), der.end());
  }
  if (list.failed()) return malformed("Certificate");
  // Tested after list.failed(), so this error means a well-formed but empty list and not a
  // truncated one. The chain keeps the order sent.
  if (chain.empty()) return alertError(alert::decodeError, "tls: server sent no certificate");
  return chain;
}

bytes buildCertificate(const std::vector<bytes>& chain) {
  writer w;
  w.u8(0);
  const size_t list = w.open(3);
  for (const bytes& der : chain) {
    const size_t entry = w.open(3);
    w.put(der);
    w.close(entry);
    // Every entry ends in its own extension block, here empty; without these two bytes the next
    // certificate's length would be misread.
    w.u16(0);
  }
  w.close(list);
  return handshakeMessage(handshakeType::certificate, w.bytes());
}

base::Result<certificateVerifyInfo> parseCertificateVerify(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::certificateVerify, "CertificateVerify");
  if (!body) return body.error();
  reader r(*body);
  certificateVerifyInfo info;
  // The scheme is passed on as read; this function compares it with nothing and does not check the
  // signature.
  info.scheme = r.u16();
  auto sig = r.vec16();
  if (!r.done() || sig.empty()) return malformed("CertificateVerify");
  info.signature.assign(sig.begin(), sig.end());
  return info;
}

bytes buildCertificateVerify(uint16_t scheme, std::span<const uint8_t> signature) {
  writer w;
  w.u16(scheme);
  const size_t sig = w.open(2);
  w.put(signature);
  w.close(sig);
  return handshakeMessage(handshakeType::certificateVerify, w.bytes());
}

bytes serverSignedContent(std::span<const uint8_t> transcriptHash) {
  std::string head(64, ' ');
  head += "TLS 1.3, server CertificateVerify";
  // The zero separator is pushed by itself because appending the literal stops before its
  // terminator. With a 32-byte hash the content is 64 + 33 + 1 + 32 = 130 bytes.
  head.push_back('\0');
  bytes out(head.begin(), head.end());
  for (uint8_t b : transcriptHash) out.push_back(b);
  return out;
}

// The right length of the verify data depends on the suite's hash, which is not known here, so the
// body is returned whole for comparison.
base::Result<bytes> parseFinished(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::finished, "Finished");
  if (!body) return body.error();
  return bytes(body->begin(), body->end());
}

base::Result<bytes> parseCertificateRequest(std::span<const uint8_t> message) {
  auto body = bodyOf(message, handshakeType::certificateRequest, "CertificateRequest");
  if (!body) return body.error();
  reader r(*body);
  auto context = r.vec8();
  // The request's extensions are read past so that done() can check the framing; only the context
  // is needed, as buildEmptyCertificate has to repeat it.
  r.vec16();
  if (!r.done()) return malformed("CertificateRequest");
  return bytes(context.begin(), context.end());
}

bytes buildEmptyCertificate(std::span<const uint8_t> requestContext) {
  writer w;
  w.u8(static_cast<uint8_t>(requestContext.size()));
  w.put(requestContext);
  // A zero list length says that there is no certificate to offer, which is a valid answer to a
  // request.
  w.u24(0);
  return handshakeMessage(handshakeType::certificate, w.bytes());
}

}  // namespace tessaline::proxy::tls13
