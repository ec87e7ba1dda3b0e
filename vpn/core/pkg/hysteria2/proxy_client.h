// A loopback SOCKS5 proxy whose only way out is one Hysteria 2 server: an
// engine instance the client owns, built here, started and closed by its
// owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/proxy/instance.h"
#include "vpn/core/pkg/hysteria2/client_config.h"

namespace tessaline::hysteria2 {

inline constexpr char downlinkCounter[] = "outbound>>>hysteria2-out>>>traffic>>>downlink";
inline constexpr char uplinkCounter[] = "outbound>>>hysteria2-out>>>traffic>>>uplink";

struct proxyStats {
  int64_t received = 0;
  int64_t sent = 0;
  bool valid = false;
  friend bool operator==(const proxyStats&, const proxyStats&) = default;
};

class ProxyClient {
 public:
  explicit ProxyClient(std::unique_ptr<proxy::Instance> inst) : inst_(std::move(inst)) {}

  base::Error Start();
  base::Error Close();
  proxyStats Stats() const;

 private:
  std::unique_ptr<proxy::Instance> inst_;
};

// The instance is built, not started.
base::Result<std::unique_ptr<ProxyClient>> NewProxyClient(int socksPort,
                                                          const clientSettings& settings);

// The engine instance of a document. limits lets tests shorten the engine's
// waits.
base::Result<std::unique_ptr<proxy::Instance>> buildInstance(const nlohmann::json& document,
                                                             proxy::Limits limits = {});

}  // namespace tessaline::hysteria2
