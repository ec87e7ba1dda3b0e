/*
 * Opens a proxied TCP connection on a stream that is already there. requestTCP writes the request,
 * reads until a whole answer parses, and returns the bytes that arrived behind it. Those bytes are
 * already taken off the stream, so withPrefix wraps it in an answeredStream that hands them out
 * before reading on.
 */
#include "platform/proxy/hysteria2/tcp_request.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/proxy/hysteria2/wire.h"

namespace tessaline::proxy::hysteria2 {
namespace {

// The payload after the answer: first what arrived with it.
class answeredStream final : public Stream {
 public:
  answeredStream(std::unique_ptr<Stream> s, std::vector<uint8_t> rest)
      : s_(std::move(s)), rest_(std::move(rest)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    // Leftover bytes are served without touching s_, so a read never waits on the network while
    // some remain. With 10 left and a 4-byte buf, reads give 4, 4 and 2, and the next one goes to
    // s_.
    if (at_ < rest_.size()) {
      size_t n = std::min(buf.size(), rest_.size() - at_);
      std::memcpy(buf.data(), rest_.data() + at_, n);
      at_ += n;
      return n;
    }
    return s_->read(buf);
  }
  base::Error writeAll(std::span<const uint8_t> data) override { return s_->writeAll(data); }
  void closeWrite() override { s_->closeWrite(); }
  void abort() override { s_->abort(); }

 private:
  std::unique_ptr<Stream> s_;
  std::vector<uint8_t> rest_;
  size_t at_ = 0;
};

}  // namespace

std::string joinHostPort(const std::string& host, uint16_t port) {
  // Only an IPv6 address holds a colon: 2001:db8::1 with port 443 gives [2001:db8::1]:443. The
  // host must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string::npos) return base::sprintf("[%s]:%d", host, int(port));
  return base::sprintf("%s:%d", host, int(port));
}

std::unique_ptr<Stream> withPrefix(std::unique_ptr<Stream> s, std::vector<uint8_t> rest) {
  if (rest.empty()) return s;
  return std::make_unique<answeredStream>(std::move(s), std::move(rest));
}

base::Result<std::vector<uint8_t>> requestTCP(Stream& s, const std::string& address) {
  // randombytes_uniform(448) gives 0 to 447, so the padding is 64 to 511 bytes long, well under
  // maxPaddingLength.
  std::vector<uint8_t> padding(64 + randombytes_uniform(448));
  randombytes_buf(padding.data(), padding.size());
  if (base::Error e = s.writeAll(encodeTCPRequest({address}, padding)))
    return base::wrap("sending the request", e);
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // The parser keeps no state, so each round parses in from its start; the first round finds it
    // empty and goes on to read.
    auto parsed = parseTCPResponse(in);
    if (parsed.err) return base::wrap("the server's answer", parsed.err);
    if (parsed.value) {
      if (parsed.value->status != 0)
        return base::errorf(
            "the server refused %s: %s", address,
            parsed.value->message.empty() ? "no reason given" : parsed.value->message);
      // used counts the padding too, so what is left is pure payload: 15 bytes read with a 10-byte
      // answer leave 5.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(parsed.used));
      return in;
    }
    auto n = s.read(buf);
    if (!n) return base::wrap("waiting for the server's answer", n.error());
    // A read of 0 bytes is the end of the stream; without this return the loop would never finish.
    if (*n == 0) return base::newError("the server ended the stream before answering");
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace tessaline::proxy::hysteria2
