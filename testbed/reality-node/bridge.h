// The bridge service on the node's 127.0.0.1: each TCP connection carries
// datagrams in 2-byte length frames, sent on as UDP to the WireGuard
// endpoint from a socket of its own, whose answers come back as frames.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace realitynode {

// Serves one accepted bridge connection to its end; owns fd.
void serveBridge(int fd, const sockaddr_storage& wireguard);

}  // namespace realitynode
