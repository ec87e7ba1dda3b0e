#include "vpn/core/pkg/hysteria2/proxy_client.h"

#include "base/format.h"
#include "platform/proxy/hysteria2/outbound.h"
#include "platform/proxy/loader.h"

namespace tessaline::hysteria2 {

base::Result<std::unique_ptr<proxy::Instance>> buildInstance(const nlohmann::json& document,
                                                             proxy::Limits limits) {
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("hysteria2: encoding config: %w", base::newError(e.what()));
  }
  proxy::hysteria2::registerHysteriaOutbound();
  auto config = proxy::loadConfig(text);
  if (!config) return base::errorf("hysteria2: parsing config: %w", config.error());
  auto inst = proxy::Instance::create(std::move(*config), limits);
  if (!inst) return base::errorf("hysteria2: building instance: %w", inst.error());
  return std::move(*inst);
}

base::Result<std::unique_ptr<ProxyClient>> NewProxyClient(int socksPort,
                                                          const clientSettings& settings) {
  auto server = splitServerAddress(settings.server);
  if (!server) return server.error();
  if (base::Error e = validateClientConfig(settings)) return e;
  if (socksPort < 1 || socksPort > 65535)
    return base::errorf("hysteria2 proxy: invalid SOCKS port %d", socksPort);
  auto inst = buildInstance(buildProxyClientConfig(*server, socksPort, settings));
  if (!inst) return inst.error();
  return std::make_unique<ProxyClient>(std::move(*inst));
}

base::Error ProxyClient::Start() {
  if (base::Error e = inst_->start()) return base::errorf("hysteria2 proxy: starting: %w", e);
  return {};
}

base::Error ProxyClient::Close() {
  return inst_->close();
}

proxyStats ProxyClient::Stats() const {
  auto down = inst_->counter(downlinkCounter);
  auto up = inst_->counter(uplinkCounter);
  if (!down || !up) return {};
  return {static_cast<int64_t>(*down), static_cast<int64_t>(*up), true};
}

}  // namespace tessaline::hysteria2
