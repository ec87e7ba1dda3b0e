// Larger buffers for the bridge's local UDP socket, so bursts from the
// device are not dropped while the stream is busy.
#pragma once

#include "base/error.h"
#include "platform/win/winsock2.h"

namespace tessaline::udpbuf {

inline constexpr int bufferBytes = 8 * 1024 * 1024;

// Sets both buffers, the send buffer also when the receive buffer failed;
// the failures are joined, receive first.
base::Error configure(win::SOCKET s);

}  // namespace tessaline::udpbuf
