// REALITY as the stream security of the engine's "vless" outbound.
#pragma once

#include "platform/proxy/reality/reality_client.h"
#include "platform/proxy/vless/outbound.h"

namespace tessaline::proxy::reality {

// The layer with the Unix time taken from now (the system clock when empty).
vless::RealityLayer realityLayer(unixClock now = {});

// Sets the layer on the vless outbound; the engine's creator calls it once
// beside vless::registerOutbound().
void registerRealityLayer();

}  // namespace tessaline::proxy::reality
