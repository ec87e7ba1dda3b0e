// The "hysteria" outbound type: Hysteria 2 over QUIC.
#pragma once

namespace tessaline::proxy::hysteria2 {

// Adds the type to the engine's registry; later calls do nothing.
void registerHysteriaOutbound();

}  // namespace tessaline::proxy::hysteria2
