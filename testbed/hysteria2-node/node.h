// The node's QUIC server: HTTP/3 authentication, TCP requests dialled out,
// UDP sessions over datagrams, with the switches tests use to make it
// misbehave.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hy2node {

struct nodeOptions {
  std::string listen = "0.0.0.0";
  uint16_t port = 443;
  std::string password;                   // the one "Hysteria-Auth" accepted
  std::optional<std::string> salamander;  // obfuscation password
  bool refuseAll = false;
  std::vector<std::string> refuse;  // "host:port" targets answered with a refusal
  uint64_t dropAfter = 0;           // close a connection after this much payload; 0: never
  bool mute = false;                // read nothing, send nothing
  // Stateless reset tokens derive from it, so a restarted node with the
  // same secret resets what its predecessor's clients still send.
  std::string resetSecret;
};

// Serves until SIGINT or SIGTERM (blocked by the caller and read through
// signalFd); SIGUSR1 toggles mute. Prints "listening" once the socket is
// bound.
base::Error serve(const nodeOptions& o, gnutls_certificate_credentials_t cred, int signalFd);

}  // namespace hy2node
