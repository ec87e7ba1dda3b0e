// Single nexthops of the kernel's routes: the host lists, deletes and moves
// each nexthop of a multipath entry as a route of its own.
#include <linux/rtnetlink.h>

#include <cerrno>

#include "platform/winsim/net_internal.h"

namespace winsim::net {
namespace {

bool sameGateway(const IpAddr& a, const IpAddr& b) {
  bool az = !a.valid() || a.isZero(), bz = !b.valid() || b.isZero();
  return az || bz ? az == bz : a == b;
}

bool sameHop(const Route& a, const Route& b, uint32_t priority) {
  return a.dst.family == b.dst.family && a.dstLength == b.dstLength &&
         masked(a.dst, a.dstLength) == masked(b.dst, b.dstLength) && a.priority == priority &&
         a.oif == b.oif && sameGateway(a.gateway, b.gateway);
}

// How many dumped nexthops match hop at priority; -errno when unreadable.
int countHop(const Route& hop, uint32_t priority) {
  std::vector<Route> routes;
  if (int e = nlDumpRoutes(hop.dst.family, routes)) return -e;
  int n = 0;
  for (auto& r : routes)
    if (sameHop(r, hop, priority)) ++n;
  return n;
}

Route singleHop(const Route& r, const Nexthop& h) {
  Route one = r;
  one.hops.clear();
  one.gateway = h.gateway;
  one.oif = h.oif;
  return one;
}

// The entry without hop, as the kernel would take it in one request.
Route remainder(const Route& hop) {
  Route rest = hop;
  rest.hops.clear();
  for (auto& h : hop.hops)
    if (!(h.oif == hop.oif && sameGateway(h.gateway, hop.gateway))) rest.hops.push_back(h);
  if (rest.hops.size() == 1) return singleHop(hop, rest.hops.front());
  rest.oif = 0;
  rest.gateway = IpAddr{};
  return rest;
}

// The IPv4 kernel matches a delete by gateway and oif against the first
// nexthop only and then drops the whole entry; the rest is added first.
int delIpv4Nexthop(const Route& hop) {
  Route rest = remainder(hop);
  if (int e = nlAddRoute(rest); e && e != EEXIST) return e;
  Route whole = hop;
  whole.oif = 0;
  whole.gateway = IpAddr{};
  if (int e = nlDelRoute(whole)) return e;
  if (rest.hops.empty()) return countHop(rest, rest.priority) > 0 ? 0 : EIO;
  for (auto& h : rest.hops)
    if (countHop(singleHop(hop, h), hop.priority) < 1) return EIO;
  return 0;
}

}  // namespace

int nlDelNexthop(const Route& hop) {
  int before = countHop(hop, hop.priority);
  if (before < 0) return -before;
  if (before == 0) return ESRCH;
  // An IPv6 multipath entry is a set of siblings the kernel deletes one by one.
  bool split = hop.hops.size() > 1 && hop.dst.family == AF_INET;
  if (int e = split ? delIpv4Nexthop(hop) : nlDelRoute(hop)) return e;
  int after = countHop(hop, hop.priority);
  if (after < 0) return -after;
  return after == before - 1 ? 0 : EIO;
}

int nlMoveNexthop(const Route& hop, uint32_t priority) {
  if (priority == hop.priority) return 0;
  Route moved = hop;
  moved.hops.clear();
  moved.priority = priority;
  if (int e = nlAddRoute(moved); e && e != EEXIST) return e;
  if (countHop(hop, priority) < 1) return EIO;
  return nlDelNexthop(hop);
}

}  // namespace winsim::net
