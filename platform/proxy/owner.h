// Which process holds a local socket, from the host's socket owner tables,
// and the image a process runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/proxy/socket.h"

namespace tessaline::proxy {

// The owner of the TCP connection local → remote (IPv4): nullopt when the
// table holds no such connection, an error when the table could not be read,
// which tells nothing of the owner.
base::Result<std::optional<uint32_t>> tcpConnectionOwner(const Endpoint& local,
                                                         const Endpoint& remote);
// The owner of the TCP listener that takes connections to at (IPv4), in the
// same three outcomes.
base::Result<std::optional<uint32_t>> tcpListenerOwner(const Endpoint& at);
// Whether the listener at takes connections for process pid, or the
// connection local → remote is one of pid's: known without a lookup for the
// sockets this process recorded, else looked up; an error when the lookup
// failed, which a caller takes as a refusal of its own kind.
base::Result<bool> tcpListenerIsOf(const Endpoint& at, uint32_t pid);
base::Result<bool> tcpConnectionIsOf(const Endpoint& local, const Endpoint& remote, uint32_t pid);
// The owner of the UDP socket bound to at (IPv4), in the same three outcomes.
base::Result<std::optional<uint32_t>> udpOwner(const Endpoint& at);
// Whether the UDP socket bound to at is one of pid's; an error when the
// lookup failed, which a caller takes as a refusal of its own kind.
base::Result<bool> udpSocketIsOf(const Endpoint& at, uint32_t pid);
// The full path of the program a process runs.
std::optional<std::string> processImagePath(uint32_t pid);
uint32_t currentProcessId();

}  // namespace tessaline::proxy
