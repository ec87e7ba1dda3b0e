// SOCKS5 requests and UDP headers as both SOCKS servers read them: the
// engine's "socks" inbound and the loopback server over the VPN stack. The
// first byte picks how the stream is cut into reads and whether UDP is on;
// the rest is the client's bytes, or a datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/proxy/socket.h"
#include "platform/proxy/socks_request.h"
#include "platform/proxy/socks_wire.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_core_windows.h"

namespace {

namespace px = tessaline::proxy;
namespace socks = tessaline::proxy::socks;

// The client's bytes in reads of at most chunk bytes; what the server
// writes is kept.
class scriptedClient final : public px::Stream {
 public:
  scriptedClient(std::span<const uint8_t> in, size_t chunk) : in_(in), chunk_(chunk) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }
  void closeWrite() override {}
  void abort() override {}

  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> in_;
  size_t chunk_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void requests(std::span<const uint8_t> in, size_t chunk, bool udp) {
  scriptedClient engineSide(in, chunk), serverSide(in, chunk);
  auto a = socks::readInboundRequest(engineSide, udp);
  auto b = tessaline::socksdetail::readSocksRequest(serverSide);
  if (a) check(a->command == socks::kCmdConnect || (udp && a->command == socks::kCmdUdpAssociate));
  // One address reader under both: where both took a request, it is the same.
  if (a && b) check(a->target.host == b->target.host && a->target.port == b->target.port);
  // The method choice comes first and is the only answer to a taken request.
  if (a) check(engineSide.written == std::vector<uint8_t>{socks::kVersion, 0});
  if (b) check(serverSide.written == std::vector<uint8_t>{socks::kVersion, 0});
}

void datagram(std::span<const uint8_t> in) {
  auto d = socks::parseDatagram(in);
  if (!d) return;
  // Relayed replies carry the header as received: the same bytes come back.
  auto again = socks::encodeDatagram(d->address.wire, d->payload);
  check(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  // The stream reader agrees with the datagram reader on the same address.
  scriptedClient s(d->address.wire, d->address.wire.size());
  bool unsupported = false;
  auto r = socks::readAddress(s, unsupported);
  check(r.ok() && r->target.host == d->address.target.host &&
        r->target.port == d->address.target.port && r->wire == d->address.wire);
  if (d->address.wire[0] == socks::kAtypIPv4) check(socks::encodeAddress(r->target) == r->wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t chunk = (data[0] & 0x0f) + 1;
  requests(in, chunk, data[0] & 0x10);
  datagram(in);
  return 0;
}
