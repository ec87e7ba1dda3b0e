/*
 * Wraps the REALITY client handshake as a function for the vless outbound. Settings become client
 * options, the transport moves into shared ownership, and a link to the context spans the
 * handshake so that cancelling can abort the transport under it.
 */
#include "platform/proxy/reality/reality_layer.h"

#include <algorithm>

#include "platform/proxy/socket.h"

namespace tessaline::proxy::reality {
namespace {

// Lets the context abort the transport while the handshake owns it.
class sharedStream final : public Stream {
 public:
  explicit sharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override { return s_->read(buf); }
  base::Error writeAll(std::span<const uint8_t> data) override { return s_->writeAll(data); }
  void closeWrite() override { s_->closeWrite(); }
  void abort() override { s_->abort(); }

 private:
  std::shared_ptr<Stream> s_;
};

base::Result<clientOptions> optionsOf(const vless::RealitySettings& s, const unixClock& now) {
  // The target array holds 8 bytes, so a longer id would overrun it in the copy below; a shorter
  // one leaves the zeros at the end.
  if (s.shortId.size() > 8) return base::newError("reality: short id longer than 8 bytes");
  clientOptions o;
  o.serverName = s.serverName;
  o.fingerprint = s.fingerprint.empty() ? "chrome" : s.fingerprint;
  o.publicKey = s.publicKey;
  std::copy(s.shortId.begin(), s.shortId.end(), o.shortId.begin());
  o.now = now;
  return o;
}

}  // namespace

vless::RealityLayer realityLayer(unixClock now) {
  return [now](std::unique_ptr<Stream> tcp, const vless::RealitySettings& settings,
               const base::ContextPtr& ctx) -> base::Result<std::unique_ptr<Stream>> {
    auto options = optionsOf(settings, now);
    if (!options) return options.error();
    // The handshake takes ownership of its stream and may destroy it on failure. This second
    // reference keeps the transport alive for the link.
    std::shared_ptr<Stream> held(std::move(tcp));
    auto link = abortOnDone(ctx, *held);
    auto secured = clientHandshake(std::make_unique<sharedStream>(held), *options);
    link.reset();
    // A cancelled context wins over either outcome: its own error replaces a transport error the
    // abort caused, and a stream secured just before is discarded.
    if (ctx->done()) return ctx->err();
    return secured;
  };
}

void registerRealityLayer() {
  vless::setRealityLayer(realityLayer());
}

}  // namespace tessaline::proxy::reality
