#include "vpn/client/cmd/tessaline/common/server_config.h"

#include <array>
#include <limits>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/transport.h"

namespace tessaline {
namespace {

// The AmneziaWG parameters sit in their own record but keep their flat keys.
using Member =
    std::variant<std::string serverConfig::*, int64_t serverConfig::*, bool serverConfig::*,
                 std::string amneziaWGParams::*, int64_t amneziaWGParams::*>;

template <class T>
T& target(serverConfig& s, T serverConfig::*m) {
  return s.*m;
}
template <class T>
T& target(serverConfig& s, T amneziaWGParams::*m) {
  return s.AmneziaWG.*m;
}
template <class T>
const T& target(const serverConfig& s, T serverConfig::*m) {
  return s.*m;
}
template <class T>
const T& target(const serverConfig& s, T amneziaWGParams::*m) {
  return s.AmneziaWG.*m;
}

struct Field {
  const char* key;
  Member member;
  bool omitEmpty;
};

// Order of the record, which is also the order of the encoded keys.
std::span<const Field> fields() {
  using S = serverConfig;
  using A = amneziaWGParams;
  static const Field table[] = {
      {"name", &S::Name, false},
      {"server_id", &S::ServerID, true},
      {"server_name", &S::ServerName, false},
      {"location", &S::Location, true},
      {"wg_private_key", &S::WGPrivateKey, false},
      {"wg_address", &S::WGAddress, false},
      {"wg_server_public_key", &S::WGServerPublicKey, false},
      {"allowed_ips", &S::AllowedIPs, false},
      {"dns", &S::DNS, false},
      {"mtu", &S::MTU, false},
      {"preferred_protocol", &S::PreferredProtocol, false},
      {"amneziawg_endpoint", &S::AmneziaWGEndpoint, true},
      {"amneziawg_address", &S::AmneziaWGAddress, true},
      {"amneziawg_server_public_key", &S::AmneziaWGServerPublicKey, true},
      {"amneziawg_mtu", &S::AmneziaWGMTU, true},
      {"amneziawg_jc", &A::JunkCount, true},
      {"amneziawg_jmin", &A::JunkMin, true},
      {"amneziawg_jmax", &A::JunkMax, true},
      {"amneziawg_s1", &A::S1, true},
      {"amneziawg_s2", &A::S2, true},
      {"amneziawg_s3", &A::S3, true},
      {"amneziawg_s4", &A::S4, true},
      {"amneziawg_h1", &A::H1, true},
      {"amneziawg_h2", &A::H2, true},
      {"amneziawg_h3", &A::H3, true},
      {"amneziawg_h4", &A::H4, true},
      {"amneziawg_i1", &A::I1, true},
      {"amneziawg_i2", &A::I2, true},
      {"amneziawg_i3", &A::I3, true},
      {"amneziawg_i4", &A::I4, true},
      {"amneziawg_i5", &A::I5, true},
      {"reality_endpoint", &S::RealityEndpoint, false},
      {"reality_uuid", &S::RealityUUID, false},
      {"reality_public_key", &S::RealityPublicKey, false},
      {"reality_short_id", &S::RealityShortID, false},
      {"reality_server_name", &S::RealityServerName, false},
      {"reality_bridge_port", &S::RealityBridgePort, false},
      {"hysteria_endpoint", &S::HysteriaEndpoint, true},
      {"hysteria_auth", &S::HysteriaAuth, true},
      {"hysteria_server_name", &S::HysteriaServerName, true},
      {"hysteria_certificate_sha256", &S::HysteriaCertificateSHA256, true},
      {"hysteria_salamander_password", &S::HysteriaSalamanderPassword, true},
      {"health_known", &S::HealthKnown, false},
      {"health_reachable", &S::HealthReachable, false},
      {"health_wg_ok", &S::HealthWGOk, false},
      {"health_reality_ok", &S::HealthRealityOk, false},
      {"health_hysteria_ok", &S::HealthHysteriaOk, false},
      {"health_amneziawg_ok", &S::HealthAmneziaWGOk, false},
      {"health_state", &S::HealthState, false},
      {"health_checked_at", &S::HealthCheckedAt, false},
      {"client_account_name", &S::AccountName, true},
      {"client_account_tariff", &S::AccountTariff, true},
      {"client_subscription_expires_at", &S::AccountSubscriptionExpiresAt, true},
      {"client_subscription_days_remaining", &S::AccountSubscriptionDaysRemaining, true},
      {"client_subscription_unlimited", &S::AccountSubscriptionUnlimited, true},
      {"client_resolver_gateway", &S::AccountResolverGateway, true},
      {"client_resolver_fingerprint", &S::AccountResolverFingerprint, true},
      {"client_resolver_token", &S::AccountResolverToken, true},
      {"client_account_token", &S::AccountManagementToken, true},
  };
  return table;
}

const char* jsonTypeName(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::object:
      return "object";
    case V::array:
      return "array";
    case V::string:
      return "string";
    case V::boolean:
      return "bool";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float:
      return "number";
    default:
      return "value";
  }
}

template <class J>
const J* findKey(const J& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Go's decoder also takes a key that differs only in case.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

template <class J>
base::Error decodeField(const J& v, const Field& f, serverConfig& out) {
  if (v.is_null()) return {};
  auto wrongType = [&](const char* want) {
    return base::errorf("field %q: want %s, got %s", f.key, want, jsonTypeName(v.type()));
  };
  return std::visit(
      [&](auto member) -> base::Error {
        auto& dst = target(out, member);
        using V = std::remove_cvref_t<decltype(dst)>;
        if constexpr (std::is_same_v<V, std::string>) {
          if (!v.is_string()) return wrongType("string");
          dst = v.template get<std::string>();
        } else if constexpr (std::is_same_v<V, int64_t>) {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            dst = v.template get<int64_t>();
          } else if (v.is_number_unsigned()) {
            auto u = v.template get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              return base::errorf("field %q: cannot use number %d as int64", f.key, u);
            }
            dst = static_cast<int64_t>(u);
          } else if (v.is_number_float()) {
            // Fractions, exponents and integers past the int64 range all arrive as floats.
            return base::errorf("field %q: cannot use number %v as int64", f.key,
                                v.template get<double>());
          } else {
            return wrongType("integer");
          }
        } else {
          if (!v.is_boolean()) return wrongType("bool");
          dst = v.template get<bool>();
        }
        return {};
      },
      f.member);
}

template <class J>
base::Result<serverConfig> fromJson(const J& value) {
  serverConfig out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return base::errorf("server record: want object, got %s", jsonTypeName(value.type()));
  }
  for (const Field& f : fields()) {
    const J* v = findKey(value, f.key);
    if (!v) continue;
    if (base::Error err = decodeField(*v, f, out)) return base::wrap("server record", err);
  }
  return out;
}

// Lower-casing as Go's strings.ToLower does for the runes that can turn a
// text into an ASCII mode name; others cannot match any name anyway.
std::string lowerModeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130 -> 'i'
      out += 'i';
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign -> 'k'
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string serverConfig::stableID() const {
  if (auto id = base::trimSpace(ServerID); !id.empty()) return std::string(id);
  if (auto name = base::trimSpace(ServerName); !name.empty()) return std::string(name);
  return std::string(base::trimSpace(Name));
}

bool serverConfig::HasAmneziaWG() const {
  return !AmneziaWGEndpoint.empty() && !AmneziaWGAddress.empty() &&
         !AmneziaWGServerPublicKey.empty() && !WGPrivateKey.empty() && !AmneziaWG.H1.empty() &&
         !AmneziaWG.H2.empty() && !AmneziaWG.H3.empty() && !AmneziaWG.H4.empty();
}

bool serverConfig::HasReality() const {
  return !RealityEndpoint.empty() && !RealityUUID.empty() && !RealityPublicKey.empty();
}

// The same digest test the proxy client makes, so a pin written with blanks
// or upper case is offered and one that could never match is not.
bool serverConfig::HasHysteria2() const {
  return !HysteriaEndpoint.empty() && !HysteriaAuth.empty() && !HysteriaServerName.empty() &&
         base::isSHA256Hex(HysteriaCertificateSHA256);
}

bool serverConfig::healthUsable() const {
  if (!HealthKnown) return true;
  return HealthReachable && (HealthAmneziaWGOk || HealthRealityOk || HealthHysteriaOk);
}

bool serverConfig::supportsTransport(std::string_view mode) const {
  auto transport = parseTransport(mode);
  if (!transport.ok()) return false;
  switch (*transport) {
    case transportKind::amneziaWG:
      return HasAmneziaWG();
    case transportKind::realityDirect:
      return HasReality();
    case transportKind::hysteria2:
      return HasHysteria2();
  }
  return false;
}

std::pair<bool, bool> serverConfig::reportedTransportHealth(std::string_view mode) const {
  if (!HealthKnown) return {false, false};
  if (!HealthReachable) return {true, false};
  auto transport = parseTransport(mode);
  if (!transport.ok()) return {false, false};
  switch (*transport) {
    case transportKind::amneziaWG:
      return {true, HealthAmneziaWGOk};
    case transportKind::realityDirect:
      return {true, HealthRealityOk};
    case transportKind::hysteria2:
      return {true, HealthHysteriaOk};
  }
  return {false, false};
}

std::string normalizeProtocolMode(std::string_view mode) {
  std::string m = lowerModeText(base::trimSpace(mode));
  if (m == "amneziawg" || m == "awg" || m == "amneziawg2" || m == "amneziawg_2") {
    return std::string(protocolAmneziaWG);
  }
  if (m == "reality_direct" || m == "reality" || m == "vless" || m == "vless_reality") {
    return std::string(protocolRealityDirect);
  }
  if (m == "hysteria2" || m == "hysteria" || m == "hy2") return std::string(protocolHysteria2);
  return std::string(protocolAuto);
}

std::string protocolDisplayName(std::string_view mode) {
  auto transport = parseTransport(mode);
  if (!transport.ok()) return "Автоматически";
  switch (*transport) {
    case transportKind::amneziaWG:
      return "AmneziaWG 2.0";
    case transportKind::realityDirect:
      return "VLESS + Reality Direct-TUN";
    case transportKind::hysteria2:
      return "Hysteria2";
  }
  return "Автоматически";
}

std::vector<std::string> protocolFallbackOrder(std::string_view mode, const serverConfig& server) {
  std::string m = normalizeProtocolMode(mode);
  if (m != protocolAuto) {
    if (server.supportsTransport(m)) return {m};
    return {};
  }
  std::array<std::string_view, 3> base;
  if (server.PreferredProtocol == "reality_first") {
    base = {protocolRealityDirect, protocolAmneziaWG, protocolHysteria2};
  } else if (server.PreferredProtocol == "hysteria_first") {
    base = {protocolHysteria2, protocolAmneziaWG, protocolRealityDirect};
  } else {
    base = {protocolAmneziaWG, protocolRealityDirect, protocolHysteria2};
  }
  std::vector<std::string> supported, preferred;
  for (std::string_view t : base) {
    if (!server.supportsTransport(t)) continue;
    supported.emplace_back(t);
    auto [reported, healthy] = server.reportedTransportHealth(t);
    if (!reported || healthy) preferred.emplace_back(t);
  }
  return preferred.empty() ? supported : preferred;
}

std::string connectionLabel(const serverConfig& server, std::string_view transport) {
  std::string label = server.ServerName;
  label += connectionLabelSeparator;
  label += protocolDisplayName(transport);
  return label;
}

std::string connectionServerName(std::string_view label) {
  std::string_view t = base::trimSpace(label);
  size_t at = t.find(connectionLabelSeparator);
  if (at == std::string_view::npos) return std::string(t);
  return std::string(base::trimSpace(t.substr(0, at)));
}

std::string connectionProtocolName(std::string_view label) {
  std::string_view t = base::trimSpace(label);
  size_t at = t.find(connectionLabelSeparator);
  if (at == std::string_view::npos) return std::string(t);
  return std::string(base::trimSpace(t.substr(at + connectionLabelSeparator.size())));
}

std::string activeProtocolStatus(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  std::string out = "Активный протокол: ";
  if (t.empty()) return out + "неизвестен";
  if (normalizeProtocolMode(t) == protocolAuto) return out.append(t);
  return out + protocolDisplayName(t);
}

nlohmann::ordered_json serverConfigToJson(const serverConfig& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Field& f : fields()) {
    std::visit(
        [&](auto member) {
          const auto& v = target(server, member);
          using V = std::remove_cvref_t<decltype(v)>;
          bool empty;
          if constexpr (std::is_same_v<V, std::string>) {
            empty = v.empty();
          } else {
            empty = !v;
          }
          if (!(f.omitEmpty && empty)) out[f.key] = v;
        },
        f.member);
  }
  return out;
}

std::string encodeServerConfig(const serverConfig& server) {
  // Texts that are not UTF-8 are written with U+FFFD, as Go's encoder does.
  return serverConfigToJson(server).dump(-1, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<serverConfig> serverConfigFromJson(const nlohmann::json& value) {
  return fromJson(value);
}

base::Result<serverConfig> serverConfigFromJson(const nlohmann::ordered_json& value) {
  return fromJson(value);
}

base::Result<serverConfig> decodeServerConfig(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("server record: invalid JSON: %s", e.what());
  }
  return fromJson(doc);
}

}  // namespace tessaline
