/*
 * Runs the server side of the SOCKS5 handshake up to a usable request: it settles on no
 * authentication or answers 0xFF, then reads command and address. An accepted request gets no
 * reply here, which leaves that to the caller.
 */
#include "platform/proxy/socks_request.h"

#include <algorithm>
#include <vector>

#include "platform/proxy/socket.h"
#include "platform/proxy/socks_wire.h"

namespace tessaline::proxy::socks {

std::optional<InboundRequest> readInboundRequest(Stream& client, bool udp) {
  uint8_t head[2];
  if (readFull(client, head) || head[0] != kVersion) return std::nullopt;
  std::vector<uint8_t> methods(head[1]);
  if (readFull(client, methods)) return std::nullopt;
  bool noAuth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  uint8_t answer[2] = {kVersion, static_cast<uint8_t>(noAuth ? 0x00 : 0xFF)};
  if (client.writeAll(answer) || !noAuth) return std::nullopt;
  uint8_t req[3];
  if (readFull(client, req) || req[0] != kVersion) return std::nullopt;
  bool unsupported = false;
  auto addr = readAddress(client, unsupported);
  if (!addr) {
    if (unsupported) (void)client.writeAll(reply(kAddressNotSupported, std::nullopt));
    return std::nullopt;
  }
  uint8_t cmd = req[1];
  // Judged only after the address is read, so the request is consumed whole before the refusal is
  // written.
  if (cmd != kCmdConnect && !(cmd == kCmdUdpAssociate && udp)) {
    (void)client.writeAll(reply(kCommandNotSupported, std::nullopt));
    return std::nullopt;
  }
  return InboundRequest{cmd, addr->target};
}

}  // namespace tessaline::proxy::socks
