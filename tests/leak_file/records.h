// Small record builders for the leak tests.
#pragma once

#include <string>

#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline::testing {

inline constexpr uint64_t kEthernetLUID = 1688849860296705;  // type 6 in the top 16 bits
inline constexpr uint64_t kTeredoLUID = 36873221949095937;   // above 2^53, odd
inline constexpr const char* kHomeNet = "{6b1f4c2e-0a55-4e1d-9d3c-1f2e3d4c5b6a}";
inline constexpr const char* kOtherNet = "{0f0e0d0c-0b0a-4099-8877-665544332211}";
inline constexpr const char* kTeredoIf = "{aabbccdd-eeff-4011-8233-445566778899}";

inline base::ipAddress ip(const char* text) {
  return *base::ipAddress::parse(text);
}

inline defaultRouteState v4Route(uint64_t luid, const char* hop, uint32_t metric = 0,
                                 const char* net = kHomeNet) {
  return defaultRouteState{luid, ip(hop), metric, net};
}

inline defaultRouteV6 v6Route(uint64_t luid, const char* hop, uint32_t metric = 0,
                              const char* net = kHomeNet) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = ip(hop);
  r.routeMetric = metric;
  r.networkGUID = net;
  return r;
}

inline defaultRouteV6 teredoGate(uint64_t luid, bool acquired, const char* guid = kTeredoIf) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = ip("::");
  r.barrierKind = std::string(ipv6BarrierKindTeredo);
  r.barrierAcquired = acquired;
  r.interfaceGUID = guid;
  return r;
}

inline interfaceDNS dnsRecord(uint64_t luid, const char* net = kHomeNet) {
  interfaceDNS d;
  d.luid = luid;
  d.networkGUID = net;
  d.servers = {ip("192.168.1.1")};
  d.blockedServers = {ip("127.0.0.2"), ip("::1")};
  return d;
}

}  // namespace tessaline::testing
