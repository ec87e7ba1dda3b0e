#include "vpn/client/cmd/tessaline/common/worker_config.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {
namespace {

// Every serialised member in record order; the flag marks the five keys that
// are written even when empty. Alternates are handled apart.
template <class C, class F>
void visitFields(C& c, F&& f) {
  f("server_name", c.ServerName, false);
  f("transport", c.Transport, false);
  f("wg_private_key", c.WGPrivateKey, true);
  f("wg_address", c.WGAddress, true);
  f("wg_server_public_key", c.WGServerPublicKey, true);
  f("allowed_ips", c.AllowedIPs, true);
  f("dns", c.DNS, true);
  f("mtu", c.MTU, false);
  f("speed_test_token", c.SpeedTestToken, false);
  f("use_reality", c.UseReality, false);
  f("reality_endpoint", c.RealityEndpoint, false);
  f("reality_uuid", c.RealityUUID, false);
  f("reality_public_key", c.RealityPublicKey, false);
  f("reality_short_id", c.RealityShortID, false);
  f("reality_server_name", c.RealityServerName, false);
  f("reality_bridge_port", c.RealityBridgePort, false);
  f("hysteria_endpoint", c.HysteriaEndpoint, false);
  f("hysteria_auth", c.HysteriaAuth, false);
  f("hysteria_server_name", c.HysteriaServerName, false);
  f("hysteria_certificate_sha256", c.HysteriaCertificateSHA256, false);
  f("hysteria_salamander_password", c.HysteriaSalamanderPassword, false);
  f("amneziawg_endpoint", c.AmneziaWGEndpoint, false);
  f("amneziawg_address", c.AmneziaWGAddress, false);
  f("amneziawg_server_public_key", c.AmneziaWGServerPublicKey, false);
  f("amneziawg_mtu", c.AmneziaWGMTU, false);
  f("amneziawg_jc", c.AmneziaWG.JunkCount, false);
  f("amneziawg_jmin", c.AmneziaWG.JunkMin, false);
  f("amneziawg_jmax", c.AmneziaWG.JunkMax, false);
  f("amneziawg_s1", c.AmneziaWG.S1, false);
  f("amneziawg_s2", c.AmneziaWG.S2, false);
  f("amneziawg_s3", c.AmneziaWG.S3, false);
  f("amneziawg_s4", c.AmneziaWG.S4, false);
  f("amneziawg_h1", c.AmneziaWG.H1, false);
  f("amneziawg_h2", c.AmneziaWG.H2, false);
  f("amneziawg_h3", c.AmneziaWG.H3, false);
  f("amneziawg_h4", c.AmneziaWG.H4, false);
  f("amneziawg_i1", c.AmneziaWG.I1, false);
  f("amneziawg_i2", c.AmneziaWG.I2, false);
  f("amneziawg_i3", c.AmneziaWG.I3, false);
  f("amneziawg_i4", c.AmneziaWG.I4, false);
  f("amneziawg_i5", c.AmneziaWG.I5, false);
  f("kill_switch", c.KillSwitch, false);
  f("traffic_mode", c.TrafficMode, false);
  f("traffic_domains", c.TrafficDomains, false);
  f("traffic_applications", c.TrafficApplications, false);
  f("routing_revision", c.RoutingRevision, false);
  f("provider_network_id", c.ProviderNetworkID, false);
  f("dns_routing_log_path", c.DNSRoutingLogPath, false);
  f("resolver_gateway", c.ResolverGateway, false);
  f("resolver_fingerprint", c.ResolverFingerprint, false);
  f("resolver_token", c.ResolverToken, false);
  f("initial_candidate_count", c.InitialCandidateCount, false);
}

template <class V>
bool isEmpty(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>>) {
    return v.empty();
  } else {
    return !v;
  }
}

constexpr const char* alternatesKey = "alternates";

base::Result<workerConfig> decode(const nlohmann::json& doc, bool alternate) {
  workerConfig out;
  jsonFields in(doc, alternate ? "worker configuration alternate" : "worker configuration");
  visitFields(out, [&](const char* key, auto& member, bool) {
    using V = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<V, bool>) {
      in.flag(key, member);
    } else {
      in.field(key, member);
    }
  });
  if (in.error()) return in.error();
  const nlohmann::json* list = in.member(alternatesKey);
  if (!list) return out;
  if (alternate) {
    if (list->is_array() && list->empty()) return out;
    return base::errorf("worker configuration alternate: field %q: alternates nest one level deep",
                        alternatesKey);
  }
  if (!list->is_array()) {
    return base::errorf("worker configuration: field %q: want array", alternatesKey);
  }
  for (const auto& e : *list) {
    auto one = decode(e, true);
    if (!one) return one.error();
    out.Alternates.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json workerConfigToJson(const workerConfig& cfg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  visitFields(cfg, [&](const char* key, const auto& member, bool always) {
    if (always || !isEmpty(member)) out[key] = member;
  });
  if (!cfg.Alternates.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const workerConfig& a : cfg.Alternates) list.push_back(workerConfigToJson(a));
    out[alternatesKey] = std::move(list);
  }
  return out;
}

std::string encodeWorkerConfig(const workerConfig& cfg) {
  // Texts that are not UTF-8 are written with U+FFFD, as Go's encoder does.
  return workerConfigToJson(cfg).dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<workerConfig> workerConfigFromJson(const nlohmann::json& doc) {
  return decode(doc, false);
}

}  // namespace tessaline
