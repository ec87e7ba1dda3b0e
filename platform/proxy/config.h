// The engine's configuration, as the loader reads it from one JSON document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"

namespace tessaline::proxy {

enum class LogLevel { debug, info, warning, error, none };

struct LogConfig {
  LogLevel level = LogLevel::warning;
  std::string access;  // "none", empty, or the file log's path
  bool dnsLog = false;
};

struct DnsServerConfig {
  std::string address;  // "fakedns" or the text as configured
  base::ipAddress ip;   // unset for "fakedns"
  uint16_t port = 53;
  std::vector<std::string> domains;  // "domain:" rules
  bool skipFallback = false;
  std::string tag;
};

struct DnsConfig {
  bool disableFallbackIfMatch = false;
  bool ipv4Only = false;  // queryStrategy "UseIPv4"
  std::vector<DnsServerConfig> servers;
};

struct FakeDnsConfig {
  base::ipPrefix pool;
  uint32_t poolSize = 0;
};

struct SniffingConfig {
  bool enabled = false;
  std::vector<std::string> destOverride;
  bool routeOnly = false;
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // "socks" or "tun"
  base::ipAddress listen;
  uint16_t port = 0;
  bool udp = false;       // socks: UDP ASSOCIATE allowed
  base::ipAddress udpIp;  // socks: the address named in the UDP reply
  std::string tunName;    // tun
  uint32_t mtu = 0;       // tun
  SniffingConfig sniffing;
};

// What a registered outbound type made of its settings.
struct OutboundSettings {
  virtual ~OutboundSettings() = default;
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;
  std::string interface;  // streamSettings.sockopt.interface, as given
  std::shared_ptr<const OutboundSettings> settings;
};

struct PortRange {
  uint16_t low = 0;
  uint16_t high = 0;
};

struct RoutingRule {
  std::vector<std::string> inboundTags;
  std::vector<PortRange> ports;
  std::vector<std::string> processes;
  std::vector<std::string> domains;  // without the "domain:" prefix, lower case
  std::string outboundTag;
};

struct RoutingConfig {
  std::vector<RoutingRule> rules;
};

struct StatsConfig {
  bool enabled = false;  // the "stats" member is present
  bool outboundUplink = false;
  bool outboundDownlink = false;
};

struct Config {
  LogConfig log;
  std::optional<DnsConfig> dns;
  std::optional<FakeDnsConfig> fakedns;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  std::optional<RoutingConfig> routing;
  StatsConfig stats;
};

}  // namespace tessaline::proxy
