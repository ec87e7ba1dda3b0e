#include "vpn/client/cmd/tessaline/common/transport.h"

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace tessaline {

std::string_view transportName(transportKind kind) {
  switch (kind) {
    case transportKind::amneziaWG:
      return protocolAmneziaWG;
    case transportKind::realityDirect:
      return protocolRealityDirect;
    case transportKind::hysteria2:
      return protocolHysteria2;
  }
  return protocolAmneziaWG;
}

base::Result<transportKind> parseTransport(std::string_view text) {
  // The one table of spellings stays with the protocol modes.
  const std::string mode = normalizeProtocolMode(text);
  if (mode == protocolAmneziaWG) return transportKind::amneziaWG;
  if (mode == protocolRealityDirect) return transportKind::realityDirect;
  if (mode == protocolHysteria2) return transportKind::hysteria2;
  return base::errorf("unknown transport %q", text);
}

}  // namespace tessaline
