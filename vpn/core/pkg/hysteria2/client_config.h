// The Hysteria2 proxy client's settings and the one engine document made of
// them: a SOCKS inbound on 127.0.0.1 in front of a single Hysteria 2 outbound.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline::hysteria2 {

struct clientSettings {
  std::string server;  // "host:port", "[v6]:port"
  std::string auth;
  std::string serverName;
  std::string certificateSHA256;   // 64 hexadecimal digits
  std::string salamanderPassword;  // empty: no obfuscation
};

struct serverAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
};

base::Result<serverAddress> splitServerAddress(const std::string& server);
base::Error validateClientConfig(const clientSettings& settings);
// The digest as the engine takes it: trimmed, lower-case.
std::string normalizedCertificateDigest(const std::string& digest);
nlohmann::json buildProxyClientConfig(const serverAddress& server, int socksPort,
                                      const clientSettings& settings);

}  // namespace tessaline::hysteria2
