/*
 * Proves that a tunnel's interface still carries the policy set for it, by reading IP Helper
 * tables into an observation and comparing that with an expectation. The comparison works on the
 * two structs alone and makes no system call; the observing function fills the observation, hands
 * it over and then adds a check of who wins the IPv4 default. The first mismatch ends the check,
 * and each failure wraps the one sentinel error, so callers can match on it whatever the detail
 * text says.
 */
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"

#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace tessaline {

const base::Error errNativeTunnelPolicyIntegrity =
    base::newError("native tunnel policy integrity failed");

namespace {

// IPv4-mapped forms compare as IPv4; a mapped prefix keeps its IPv4 length.
base::ipPrefix asIPv4Prefix(const base::ipPrefix& p) {
  if (!p.isValid() || !p.addr().is4In6()) return p;
  if (p.bits() < 96) return {};
  return base::ipPrefix(p.addr().unmap(), p.bits() - 96);
}

bool hasAddress(const scopedTransitionPolicyObservation& seen, const base::ipPrefix& want) {
  for (const auto& a : seen.addresses) {
    base::ipPrefix p = asIPv4Prefix(a);
    if (p.isValid() && p.addr().unmap() == want.addr() && p.bits() == want.bits()) return true;
  }
  return false;
}

bool hasOnLinkRoute(const scopedTransitionPolicyObservation& seen, const base::ipPrefix& want) {
  for (const auto& r : seen.routes) {
    base::ipPrefix p = asIPv4Prefix(r.prefix);
    if (!p.isValid()) continue;
    p = p.masked();
    if (p.addr() != want.addr() || p.bits() != want.bits()) continue;
    const base::ipAddress hop = r.nextHop.unmap();
    if (hop.is4() && hop.isUnspecified()) return true;
  }
  return false;
}

bool expectsIPv4Default(const std::vector<base::ipPrefix>& routes) {
  for (const auto& r : routes) {
    base::ipPrefix p = asIPv4Prefix(r);
    if (p.isValid() && p.addr().is4() && p.bits() == 0) return true;
  }
  return false;
}

}  // namespace

bool nativeTunnelPolicyExpectation::valid() const {
  // An empty route list is refused because the route loop of the validation would pass without
  // testing anything.
  return !LUID.empty() && Address.isValid() && Address.addr().is4() && !Routes.empty();
}

base::Error validateNativeTunnelPolicyIntegrity(const nativeTunnelPolicyExpectation& want,
                                                const scopedTransitionPolicyObservation& seen) {
  if (!want.valid()) return nativeTunnelPolicyIntegrityError("invalid expected tunnel policy");
  if (!seen.interfacePresent)
    return nativeTunnelPolicyIntegrityError("VPN interface LUID %d is absent", want.LUID);
  if (!seen.interfaceUp)
    return nativeTunnelPolicyIntegrityError("VPN interface LUID %d is not up", want.LUID);
  if (!hasAddress(seen, want.Address))
    return nativeTunnelPolicyIntegrityError("VPN interface LUID %d is missing address %s",
                                            want.LUID, want.Address.String());
  for (const auto& route : want.Routes) {
    base::ipPrefix reduced = asIPv4Prefix(route).masked();
    if (!reduced.isValid() || !hasOnLinkRoute(seen, reduced))
      return nativeTunnelPolicyIntegrityError(
          "VPN interface LUID %d is missing on-link route %s", want.LUID,
          reduced.isValid() ? reduced.String() : route.String());
  }
  return {};
}

base::Error observeNativeTunnelPolicyIntegrity(const nativeTunnelPolicyExpectation& want) {
  if (!want.valid()) return nativeTunnelPolicyIntegrityError("invalid expected tunnel policy");
  auto ops = ipHelper();
  scopedTransitionPolicyObservation seen;
  auto row = ops->ifRow(want.LUID);
  // An interface that cannot be queried ends here, so the "absent" answer of the validation is met
  // only by observations built elsewhere.
  if (!row)
    return nativeTunnelPolicyIntegrityError("query VPN interface LUID %d: %v", want.LUID,
                                            row.error().message());
  seen.interfacePresent = true;
  seen.interfaceUp = row->OperStatus == win::IfOperStatusUp;

  auto addresses = ops->unicastAddressTable(familyIPv4);
  if (!addresses)
    return nativeTunnelPolicyIntegrityError("enumerate VPN IPv4 addresses: %v",
                                            addresses.error().message());
  for (const auto& a : *addresses) {
    if (interfaceLUID(a.InterfaceLuid) != want.LUID) continue;
    base::ipAddress ip = addressFromSockaddr(a.Address).unmap();
    if (!ip.is4()) continue;
    // A length beyond 32 gives an invalid prefix, which matches nothing.
    seen.addresses.push_back(a.OnLinkPrefixLength <= 32 ? base::ipPrefix(ip, a.OnLinkPrefixLength)
                                                        : base::ipPrefix());
  }

  auto routes = ops->forwardTable(familyIPv4);
  if (!routes)
    return nativeTunnelPolicyIntegrityError("enumerate VPN IPv4 routes: %v",
                                            routes.error().message());
  for (const auto& r : *routes) {
    if (interfaceLUID(r.InterfaceLuid) != want.LUID) continue;
    seen.routes.push_back({prefixFromWin(r.DestinationPrefix), addressFromSockaddr(r.NextHop)});
  }

  if (base::Error err = validateNativeTunnelPolicyIntegrity(want, seen)) return err;
  if (expectsIPv4Default(want.Routes)) {
    if (base::Error err = verifyTunnelOwnsIPv4Default(want.LUID))
      return nativeTunnelPolicyIntegrityError(
          "VPN default route is not the unambiguous effective winner: %v", err.message());
  }
  return {};
}

}  // namespace tessaline
