// The greeting and request a client of the "socks" inbound sends, read from
// its stream; the method choice and a refusal are written back to it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/proxy/outbound.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::socks {

struct InboundRequest {
  uint8_t command = 0;
  Target target;
};

// CONNECT, and UDP ASSOCIATE when udp; nullopt once the client is answered
// and done (no usable method, an unknown ATYP or command, a failed read).
std::optional<InboundRequest> readInboundRequest(Stream& client, bool udp);

}  // namespace tessaline::proxy::socks
