// The "hysteria" outbound's members, read strictly: unknown members, wrong
// types and values other than those this client speaks are errors.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/proxy/config.h"
#include "platform/proxy/hysteria2/quic_client.h"

namespace tessaline::proxy::hysteria2 {

struct hysteriaSettings : OutboundSettings {
  std::string host;  // an address or a name
  uint16_t port = 0;
  quicOptions quic;  // without the server's endpoint
  std::chrono::milliseconds udpIdleTimeout{60000};
};

base::Result<hysteriaSettings> parseHysteriaSettings(const nlohmann::json& settings,
                                                     const nlohmann::json& streamSettings,
                                                     const std::string& path);

}  // namespace tessaline::proxy::hysteria2
