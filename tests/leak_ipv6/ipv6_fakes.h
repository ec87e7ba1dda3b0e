// Helpers over the in-memory Windows network of the route tests: IPv6
// interfaces (physical, Teredo, untrusted), ::/0 rows and route records.
#pragma once

#include <string>

#include "tests/netconfig/fake_network.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace v6test {

using namespace tessaline;
using nctest::fakeNetwork;
using nctest::ifSpec;
using nctest::ip;

// Runs the numbered fake GUID through normalizedNetworkGUID, so the same n gives the same text in
// a record and in an expectation.
inline std::string guidText(uint32_t n) {
  return normalizedNetworkGUID(nctest::guidN(n));
}

// Changes ASCII letters only; digits, braces and hyphens of a GUID stay, so the result differs
// from guidText just in case.
inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

inline ifSpec physical(uint32_t metric, uint32_t guid, uint32_t network) {
  ifSpec s;
  s.metric = metric;
  s.guid = guid;
  s.network = network;
  return s;
}

inline ifSpec teredo(uint32_t guid) {
  ifSpec s;
  s.type = 131;
  s.tunnelType = 14;
  s.hardware = false;
  s.guid = guid;
  s.network = 0;
  s.alias = u"Teredo Tunneling Pseudo-Interface";
  return s;
}

inline ifSpec untrusted() {
  ifSpec s;
  s.hardware = false;
  s.guid = 77;
  s.alias = u"Other VPN";
  return s;
}

inline void setGateClosed(fakeNetwork& n, uint64_t luid, bool closed) {
  n.ipInterfaces[luid].DisableDefaultRoutes = closed;
}

// A network of 0 leaves networkGUID empty. barrierKind stays unset, which is why the gate code
// refuses such a route as kind "".
inline defaultRouteV6 plain(uint64_t luid, const char* nextHop, uint32_t metric, uint32_t network) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = ip(nextHop);
  r.routeMetric = metric;
  r.networkGUID = network ? guidText(network) : "";
  return r;
}

// Takes the GUID as text, not as a number, so that a test can pass a blank, padded, upper-case or
// unbraced one.
inline defaultRouteV6 gate(uint64_t luid, const std::string& guid, bool acquired = false) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = ip("::");
  r.barrierKind = std::string(ipv6BarrierKindTeredo);
  r.interfaceGUID = guid;
  r.barrierAcquired = acquired;
  return r;
}

}  // namespace v6test
