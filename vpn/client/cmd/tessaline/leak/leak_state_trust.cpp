/*
 * Decides whether a decoded leak-state record may be acted on, and changes nothing itself.
 * checkLeakStateTrusted walks the IPv4 routes, the IPv6 routes and the DNS entries in turn and
 * hands each to the checker for its kind. The first refusal ends the walk and comes back with the
 * place it was found, such as "removed_v4[1]". A route without a valid next hop counts as an empty
 * slot and passes once its GUIDs and, for IPv6, its barrier kind and folded routes have passed.
 */
#include "vpn/client/cmd/tessaline/leak/leak_state_trust.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline {
namespace {

bool isBarrierServer(const base::ipAddress& a) {
  return a == base::ipAddress::v4(127, 0, 0, 2) || (a.is6() && a.isLoopback() && a.zone().empty());
}

bool isIPv4Broadcast(const base::ipAddress& a) {
  return a.is4() && a == base::ipAddress::v4(255, 255, 255, 255);
}

// Expects a valid address of the right family; both route checkers test that themselves.
// Link-local addresses pass, which IPv6 needs, since its routers are commonly reached through
// them.
bool usableNextHop(const base::ipAddress& a) {
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !isIPv4Broadcast(a);
}

// Empty passes because the GUIDs are optional and the encoder leaves empty ones out.
base::Error checkGUID(std::string_view what, const std::string& text) {
  if (text.empty() || isWellFormedGUIDText(text)) return base::Error();
  return base::errorf("%s %q is not a GUID", what, text);
}

base::Error checkRouteV4(const std::string& where, const defaultRouteState& r) {
  // Comes before the empty-slot return, so a malformed GUID is refused even in a slot without a
  // route.
  if (auto err = checkGUID(where + " network GUID", r.networkGUID)) return err;
  if (!r.nextHop.isValid()) return base::Error();  // an empty slot
  base::ipAddress hop = r.nextHop.unmap();
  if (!hop.is4() || !usableNextHop(hop)) {
    return base::errorf("%s next hop %s is not a unicast IPv4 gateway", where, r.nextHop);
  }
  if (r.luid.empty()) return base::errorf("%s has no interface LUID", where);
  return base::Error();
}

base::Error checkRouteV6(const std::string& where, const defaultRouteV6& r) {
  if (!r.barrierKind.empty() && r.barrierKind != ipv6BarrierKindTeredo) {
    return base::errorf("%s has unsupported barrier kind %q", where, r.barrierKind);
  }
  if (auto err = checkGUID(where + " interface GUID", r.interfaceGUID)) return err;
  if (auto err = checkGUID(where + " network GUID", r.networkGUID)) return err;
  // Folded routes are checked before the return for a missing next hop, so an empty outer route
  // cannot hide a bad inner one.
  for (size_t i = 0; i < r.additionalRoutes.size(); ++i) {
    if (auto err = checkRouteV6(base::sprintf("%s additional route %d", where, i),
                                r.additionalRoutes[i])) {
      return err;
    }
  }
  if (!r.nextHop.isValid()) return base::Error();
  if (r.barrierKind == ipv6BarrierKindTeredo) {
    // The gate is recorded with the unspecified next hop, whatever Windows had.
    if (!(r.nextHop.is6() && r.nextHop.isUnspecified() && r.nextHop.zone().empty())) {
      return base::errorf("%s Teredo gate has next hop %s, not ::", where, r.nextHop);
    }
  } else if (!r.nextHop.is6() || r.nextHop.is4In6() || !usableNextHop(r.nextHop)) {
    return base::errorf("%s next hop %s is not a unicast IPv6 gateway", where, r.nextHop);
  }
  if (r.luid.empty()) return base::errorf("%s has no interface LUID", where);
  return base::Error();
}

base::Error checkDNS(const std::string& where, const interfaceDNS& d) {
  // DNS entries have no empty slot: one without an adapter is refused outright.
  if (d.luid.empty()) return base::errorf("%s has no interface LUID", where);
  if (auto err = checkGUID(where + " network GUID", d.networkGUID)) return err;
  if (auto err = checkGUID(where + " interface GUID", d.interfaceGUID)) return err;
  // Stricter than the decoder, which keeps an empty text as an invalid address; here that is
  // refused. Loopback servers pass, unlike loopback next hops.
  for (const auto& s : d.servers) {
    if (!s.isValid() || s.isUnspecified() || s.isMulticast()) {
      return base::errorf("%s lists %q as a name server", where, s.isValid() ? s.String() : "");
    }
  }
  for (const auto& s : d.blockedServers) {
    if (!isBarrierServer(s)) {
      return base::errorf("%s lists %q as a barrier server", where, s.isValid() ? s.String() : "");
    }
  }
  return base::Error();
}

}  // namespace

bool isWellFormedGUIDText(std::string_view t) {
  static constexpr size_t groups[] = {8, 4, 4, 4, 12};
  // The length is 32 digits, 4 dashes and 2 braces. Testing it first keeps front, back and every
  // index below in range.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  size_t at = 1;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0 && t[at++] != '-') return false;
    for (size_t i = 0; i < groups[g]; ++i) {
      if (base::hexDigitValue(t[at++]) < 0) return false;
    }
  }
  // Start 1, plus 32 digits and 4 dashes, is 37, the index of the closing brace.
  return at == 37;
}

base::Error checkLeakStateTrusted(const leakState& s) {
  base::Error err = checkRouteV4("gateway_v4", s.gatewayV4);
  // Each loop also tests err, so the first refusal is neither overwritten nor followed by further
  // checks.
  for (size_t i = 0; i < s.gatewaysV4.size() && !err; ++i) {
    err = checkRouteV4(base::sprintf("gateways_v4[%d]", i), s.gatewaysV4[i]);
  }
  for (size_t i = 0; i < s.removedV4.size() && !err; ++i) {
    err = checkRouteV4(base::sprintf("removed_v4[%d]", i), s.removedV4[i]);
  }
  if (!err) err = checkRouteV6("gateway_v6", s.gatewayV6);
  for (size_t i = 0; i < s.gatewaysV6.size() && !err; ++i) {
    err = checkRouteV6(base::sprintf("gateways_v6[%d]", i), s.gatewaysV6[i]);
  }
  for (size_t i = 0; i < s.removedV6.size() && !err; ++i) {
    const std::string where = base::sprintf("removed_v6[%d]", i);
    // Only plain routes are deleted; the Teredo gate is closed, never removed.
    err = s.removedV6[i].barrierKind.empty()
              ? checkRouteV6(where, s.removedV6[i])
              : base::errorf("%s is a barrier kind %q, not a plain route", where,
                             s.removedV6[i].barrierKind);
  }
  for (size_t i = 0; i < s.dns.size() && !err; ++i) {
    err = checkDNS(base::sprintf("dns[%d]", i), s.dns[i]);
  }
  if (err) return base::wrap("leak-state record is not one this program writes", err);
  return base::Error();
}

}  // namespace tessaline
