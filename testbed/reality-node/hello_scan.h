// The node's look at a connection's first bytes: the ClientHello gathered
// from its TLS records before anything is answered, so an unauthenticated
// connection can still be handed to the fallback untouched.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace realitynode {

// Larger hellos are not ours to judge: they go to the fallback.
inline constexpr size_t maxHelloMessage = 1 << 14;

enum class scanState { needMore, complete, notHello };

struct helloScan {
  scanState state = scanState::needMore;
  std::vector<uint8_t> message;  // the handshake message, header included, when complete
};

// Reads the records in received (all bytes so far); complete once the first
// handshake message is whole and is a ClientHello.
helloScan scanClientHello(std::span<const uint8_t> received);

}  // namespace realitynode
