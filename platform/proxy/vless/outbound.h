// The "vless" outbound type of the engine: VLESS over TCP to one server,
// the flow "xtls-rprx-vision" or none, and the stream security "none" or
// "reality". The REALITY handshake is a layer set from outside, so this
// library does not depend on the TLS it runs on.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "platform/proxy/outbound.h"
#include "platform/proxy/vless/settings.h"

namespace tessaline::proxy::vless {

// Secures a connected TCP stream to the server.
using RealityLayer = std::function<base::Result<std::unique_ptr<Stream>>(
    std::unique_ptr<Stream> tcp, const RealitySettings& settings, const base::ContextPtr& ctx)>;
void setRealityLayer(RealityLayer layer);

OutboundType outboundType();
// Registers the type under "vless"; later calls change nothing.
void registerOutbound();

}  // namespace tessaline::proxy::vless
