/*
 * Builds the AmneziaWG transport on the shared netstack core. After admission it checks that the
 * server can carry a full IPv4 tunnel and routes to it, then creates the stack, the device and the
 * SOCKS server. The first error skips the steps after it, and finishNetstackCore either completes
 * the core or rolls it back.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {
namespace {

// The allowed ranges are checked before the route is touched, so a refusal here leaves no route to
// undo.
base::Error checkedServerRoute(netstackCore& c) {
  if (!allowedIPsCarryAllIPv4(c.cfg.AllowedIPs))
    return base::newError(
        "сервер не разрешает полный IPv4-туннель, необходимый для маршрутизации программ");
  return c.routeToServer(c.cfg.AmneziaWGEndpoint);
}

base::Error transport(netstackCore& c) {
  const workerConfig& cfg = c.cfg;
  // Parsed before the stack exists, so a malformed address fails early; surrounding spaces are
  // tolerated.
  auto prefix = base::ipPrefix::parse(base::trimSpace(cfg.AmneziaWGAddress));
  if (!prefix)
    return base::errorf("некорректный адрес AmneziaWG %q: %w", cfg.AmneziaWGAddress,
                        base::newError("not an IP address with a prefix length"));
  if (base::Error e = c.createStack(*prefix, cfg.AmneziaWGMTU))
    return base::errorf("не удалось создать userspace AmneziaWG: %w", e);
  c.createDevice();
  auto text = buildAmneziaWGUAPIConfig(cfg);
  if (!text.ok()) return text.error();
  // The keys and peers must be in place before Up, and the SOCKS server starts last, once the
  // device behind it is running.
  if (auto e = c.dev->IpcSet(*text)) return base::errorf("не удалось настроить AmneziaWG: %w", e);
  if (auto e = c.dev->Up()) return base::errorf("не удалось поднять AmneziaWG: %w", e);
  return c.startSocks();
}

}  // namespace

applicationAWGCoreOps defaultApplicationAWGCoreOps() {
  return defaultApplicationNetstackCoreOps();
}

bringUpResult bringUpApplicationAWGCore(const std::string& dir, const transitionGuardPtr& guard,
                                        const trafficPolicy& policy, const workerConfig& cfg) {
  return bringUpApplicationAWGCoreWith(dir, guard, policy, cfg, defaultApplicationAWGCoreOps());
}

bringUpResult bringUpApplicationAWGCoreWith(const std::string& dir, const transitionGuardPtr& guard,
                                            const trafficPolicy& policy, const workerConfig& cfg,
                                            const applicationAWGCoreOps& ops) {
  netstackCore c{dir, guard, policy, cfg, ops, {"AmneziaWG", "amneziawg", "tessaline-awg-apps: "}};
  base::Error err = c.admit();
  if (!err) err = checkedServerRoute(c);
  if (!err) err = transport(c);
  return finishNetstackCore(c, err);
}

}  // namespace tessaline
