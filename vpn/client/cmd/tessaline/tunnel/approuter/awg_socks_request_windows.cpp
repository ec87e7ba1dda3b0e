// The greeting and request of one client of the loopback SOCKS5 server,
// read from its stream without a socket of its own.
#include <algorithm>
#include <vector>

#include "platform/proxy/socks_wire.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_core_windows.h"

namespace tessaline::socksdetail {

std::optional<socksRequest> readSocksRequest(proxy::Stream& client) {
  using namespace proxy::socks;
  uint8_t head[2];
  if (proxy::readFull(client, head) || head[0] != kVersion || head[1] == 0) return std::nullopt;
  std::vector<uint8_t> methods(head[1]);
  if (proxy::readFull(client, methods)) return std::nullopt;
  bool noAuth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  uint8_t answer[2] = {kVersion, static_cast<uint8_t>(noAuth ? 0x00 : 0xFF)};
  if (client.writeAll(answer) || !noAuth) return std::nullopt;
  uint8_t req[3];
  if (proxy::readFull(client, req) || req[0] != kVersion) return std::nullopt;
  bool unsupported = false;
  auto addr = readAddress(client, unsupported);
  if (!addr.ok()) {
    (void)client.writeAll(
        reply(kAddressNotSupported, proxy::Endpoint{base::ipAddress::v4(127, 0, 0, 1), 0}));
    return std::nullopt;
  }
  return socksRequest{req[1], addr->target};
}

}  // namespace tessaline::socksdetail
