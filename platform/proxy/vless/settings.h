// The "vless" outbound's members in the engine document: one server in
// vnext with one user, and the stream security ("none" or "reality").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/proxy/config.h"
#include "platform/proxy/vless/uuid.h"

namespace tessaline::proxy::vless {

struct RealitySettings {
  std::string serverName;
  std::string fingerprint;  // "chrome"
  std::array<uint8_t, 32> publicKey{};
  std::vector<uint8_t> shortId;  // up to 8 bytes
};

struct VlessSettings : OutboundSettings {
  std::string address;  // IP text or a name
  uint16_t port = 0;
  Uuid user{};
  std::string flow;  // "" or "xtls-rprx-vision"
  std::optional<RealitySettings> reality;
};

base::Result<std::shared_ptr<const OutboundSettings>> parseSettings(
    const nlohmann::json& settings, const nlohmann::json& streamSettings, const std::string& path);

// Base64 with the URL alphabet and without padding.
base::Result<std::vector<uint8_t>> decodeBase64Url(std::string_view text);

}  // namespace tessaline::proxy::vless
