// Which process holds a local socket, from the host's socket owner tables,
// and the image a process runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/proxy/socket.h"

namespace tessaline::proxy {

// The owner of the TCP connection local → remote (IPv4).
std::optional<uint32_t> tcpConnectionOwner(const Endpoint& local, const Endpoint& remote);
// The owner of the TCP listener that takes connections to at (IPv4).
std::optional<uint32_t> tcpListenerOwner(const Endpoint& at);
// The owner of the UDP socket bound to at (IPv4).
std::optional<uint32_t> udpOwner(const Endpoint& at);
// The full path of the program a process runs.
std::optional<std::string> processImagePath(uint32_t pid);
uint32_t currentProcessId();

}  // namespace tessaline::proxy
