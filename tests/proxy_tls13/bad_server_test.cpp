// A server answering the hello with something our client must not accept:
// each row fails the handshake with a clear error and the alert it owes.
#include <gtest/gtest.h>

#include <functional>

#include "openssl_peer.h"
#include "platform/proxy/tls13/alert.h"
#include "platform/proxy/tls13/client.h"
#include "platform/proxy/tls13/messages.h"
#include "platform/proxy/tls13/wire.h"

namespace tls13test {
namespace {

namespace tls = tessaline::proxy::tls13;

using answerFn = std::function<bytes(const tls::clientHelloInfo&)>;

// Reads the client's hello from what it wrote and answers with the bytes
// the row makes of it; then the stream ends.
class scriptedServer : public tessaline::proxy::Stream {
 public:
  // The log is shared with the test, because the handshake takes over the stream while the test
  // still needs to see what the client wrote.
  scriptedServer(std::shared_ptr<writeLog> log, answerFn answer)
      : log_(std::move(log)), answer_(std::move(answer)) {}
  // The hello is looked up on the first read, not in writeAll, so the client must have written it
  // before it reads. The flag is set before anything can fail, so a later read never builds a
  // second answer.
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    if (!answered_) {
      answered_ = true;
      auto writes = log_->writes();
      if (writes.empty()) return base::newError("no hello");
      // The first write is a whole record; its 5 header bytes (type, version, length) are skipped
      // because the parser takes the bare handshake message.
      auto hello = tls::parseClientHello(std::span(writes.front()).subspan(5));
      if (!hello) return hello.error();
      reply_ = answer_(*hello);
    }
    // Once the reply is used up this gives 0, which the client takes as the end of the stream.
    const size_t n = std::min(buf.size(), reply_.size() - pos_);
    std::copy_n(reply_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    log_->add(data);
    return {};
  }
  void closeWrite() override {}
  void abort() override {}

 private:
  std::shared_ptr<writeLog> log_;
  answerFn answer_;
  bool answered_ = false;
  bytes reply_;
  size_t pos_ = 0;
};

// Frames a body as an unprotected record. The two length bytes are opened before the body and
// filled in by close, so they match whatever body is passed.
bytes record(uint8_t type, const bytes& body) {
  tls::writer w;
  w.u8(type);
  w.u16(0x0303);
  const size_t len = w.open(2);
  w.put(body);
  w.close(len);
  return std::move(w.bytes());
}

// A fixed secret gives a well-formed public share, so the rows that use it fail for their own
// fault and not for the key.
tls::key32 serverShare() {
  tls::key32 secret{};
  secret[0] = 9;
  return *tls::x25519Public(secret);
}

// A ServerHello with the given parts; version 0 leaves supported_versions out.
bytes serverHello(const bytes& sessionId, uint16_t suite, uint16_t version,
                  const tls::key32& share) {
  tls::writer w;
  w.u16(0x0303);
  w.put(bytes(32, 0x11));
  w.u8(static_cast<uint8_t>(sessionId.size()));
  w.put(sessionId);
  w.u16(suite);
  w.u8(0);
  const size_t exts = w.open(2);
  if (version != 0) {
    w.u16(tls::ext::supportedVersions);
    w.u16(2);
    w.u16(version);
  }
  w.u16(tls::ext::keyShare);
  // 36 is 2 bytes of group, 2 of key length and 32 of key.
  w.u16(36);
  w.u16(tls::groupX25519);
  w.u16(32);
  w.put(share);
  w.close(exts);
  return tls::handshakeMessage(tls::handshakeType::serverHello, w.bytes());
}

TEST(badServer, EachFaultyAnswerFailsWithItsAlert) {
  struct row {
    const char* what;
    answerFn answer;
    const char* error;
    tls::alert sent;
  };
  const std::vector<row> rows = {
      {"a TLS 1.2 answer",
       [](const tls::clientHelloInfo& h) {
         return record(22, serverHello(h.sessionId, 0x1301, 0, serverShare()));
       },
       "TLS 1.3", tls::alert::protocolVersion},
      {"the session id not echoed",
       [](const tls::clientHelloInfo&) {
         return record(22, serverHello(bytes(32, 0), 0x1301, 0x0304, serverShare()));
       },
       "echo", tls::alert::illegalParameter},
      {"a suite not offered",
       [](const tls::clientHelloInfo& h) {
         // The client offers 0x1301 to 0x1303, so this suite is one it never listed; the rest of
         // the answer is in order.
         return record(22, serverHello(h.sessionId, 0x1304, 0x0304, serverShare()));
       },
       "suite", tls::alert::illegalParameter},
      {"a key share of low order",
       [](const tls::clientHelloInfo& h) {
         return record(22, serverHello(h.sessionId, 0x1301, 0x0304, tls::key32{}));
       },
       "key share", tls::alert::illegalParameter},
      {"a truncated ServerHello",
       [](const tls::clientHelloInfo& h) {
         bytes sh = serverHello(h.sessionId, 0x1301, 0x0304, serverShare());
         // Dropping 3 bytes cuts into the key share. With a 32-byte session id the message shrinks
         // from 122 to 119 bytes, and its length byte is set to 115. The message then looks
         // complete, and the fault shows in the extension lengths inside it instead of as a wait
         // for more bytes.
         sh.resize(sh.size() - 3);
         sh[3] = static_cast<uint8_t>(sh.size() - 4);
         return record(22, sh);
       },
       "malformed", tls::alert::decodeError},
      {"application data before any keys",
       [](const tls::clientHelloInfo&) { return record(23, bytes(40, 1)); }, "unexpected",
       tls::alert::unexpectedMessage},
      {"an oversized record",
       [](const tls::clientHelloInfo&) {
         bytes r = record(22, bytes(10, 0));
         // 0x4001 is 16385, one more than the 16384 bytes a plaintext record may hold. Just 10
         // bytes follow, so the client has to refuse on the header alone, before it waits for the
         // body.
         r[3] = 0x40;
         r[4] = 0x01;
         return r;
       },
       "too long", tls::alert::recordOverflow},
  };
  for (const row& r : rows) {
    tls::clientConfig c;
    c.serverName = "tls13.test";
    // Accepts any chain, so the verifier cannot be what fails a row.
    c.verifier = [](const tls::certificateContext&) { return base::Error(); };
    auto log = std::make_shared<writeLog>();
    auto conn = tls::clientHandshake(std::make_unique<scriptedServer>(log, r.answer), c);
    ASSERT_FALSE(conn) << r.what;
    EXPECT_NE(conn.error().message().find(r.error), std::string::npos)
        << r.what << ": " << conn.error().message();
    auto writes = log->writes();
    // The hello and the alert, and nothing after them.
    ASSERT_EQ(writes.size(), 2u) << r.what;
    // No keys exist yet, so the alert goes out in the clear: type 21, version 3 3, length 2, level
    // 2 for fatal, then the row's alert code.
    EXPECT_EQ(writes[1], (bytes{21, 3, 3, 0, 2, 2, static_cast<uint8_t>(r.sent)})) << r.what;
  }
}

}  // namespace
}  // namespace tls13test
