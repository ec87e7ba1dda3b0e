// libFuzzer target: arbitrary bytes as what a server sends our client (the
// record layer and every handshake parser behind it), and as each handshake
// message on its own. Built only with clang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/proxy/tls13/client.h"
#include "platform/proxy/tls13/messages.h"

namespace {

namespace tls = tessaline::proxy::tls13;

class replay : public tessaline::proxy::Stream {
 public:
  replay(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    // Small pieces, so records and messages arrive split.
    const size_t n = std::min({buf.size(), size_ - pos_, size_t{97}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error writeAll(std::span<const uint8_t>) override { return {}; }
  void closeWrite() override {}
  void abort() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      tls::clientConfig c;
      c.serverName = "fuzz.test";
      c.verifier = [](const tls::certificateContext&) { return base::Error(); };
      tls::key32 secret{};
      secret[0] = 1;
      c.keyShareSecret = secret;
      c.random = std::array<uint8_t, 32>{};
      auto conn = tls::clientHandshake(std::make_unique<replay>(rest.data(), rest.size()), c);
      break;
    }
    case 1:
      (void)tls::parseClientHello(rest);
      (void)tls::parseServerHello(rest);
      break;
    case 2:
      (void)tls::parseEncryptedExtensions(rest, {"h2", "http/1.1"});
      (void)tls::parseCertificate(rest);
      (void)tls::parseCertificateVerify(rest);
      break;
    default:
      (void)tls::parseCertificateRequest(rest);
      (void)tls::parseFinished(rest);
      break;
  }
  return 0;
}
