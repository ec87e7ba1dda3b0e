// Outbounds and the registry of their types: a type reads its own settings
// at load time and makes its outbound when an instance is created, so new
// protocols plug in by registering a name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy/config.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy {

class Engine;

// Where a connection goes: an address or a name, and a port.
struct Target {
  std::string host;  // IP text or a name
  uint16_t port = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Returns once the outbound holds its connection to target.
  virtual base::Result<std::unique_ptr<Stream>> dial(const Target& target,
                                                     const base::ContextPtr& ctx) = 0;
  virtual base::Result<std::unique_ptr<Datagrams>> dialUdp(const Target& target,
                                                           const base::ContextPtr& ctx) = 0;
};

struct OutboundType {
  // settings and streamSettings (without "sockopt") as given, each null when
  // absent; errors name the member under path.
  std::function<base::Result<std::shared_ptr<const OutboundSettings>>(
      const nlohmann::json& settings, const nlohmann::json& streamSettings,
      const std::string& path)>
      parse;
  std::function<base::Result<std::unique_ptr<Outbound>>(const OutboundConfig&, Engine&)> create;
};

// False when the name is taken. The built-in types are always registered.
bool registerOutboundType(std::string name, OutboundType type);
const OutboundType* findOutboundType(std::string_view name);

}  // namespace tessaline::proxy
