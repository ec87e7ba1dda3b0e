// rtnetlink requests of the network layer, in the calling thread's namespace.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/winsim/net_internal.h"

namespace winsim::net {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Sends one request and runs cb over every answer; 0 or a positive errno.
int transact(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& cb) {
  Socket nl(mnl_socket_open(NETLINK_ROUTE));
  if (!nl) return errno ? errno : EIO;
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  unsigned portid = mnl_socket_get_portid(nl.get());
  unsigned seq = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(portid);
  nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* cb;
  } ctx{&cb};
  auto run = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    if (*c->cb) (*c->cb)(m);
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, run, &ctx);
    if (r == MNL_CB_ERROR) return errno ? errno : EIO;
    if (r == MNL_CB_STOP) return 0;
  }
}

// A dump that a change cut into (the kernel flags it NLM_F_DUMP_INTR, which
// libmnl reports as EINTR) may hold records from before and after the
// change; Windows never fails a table read for that, so the dump is asked
// again from the start.
constexpr int kDumpAttempts = 32;

int dump(nlmsghdr* nlh, const std::function<void()>& restart,
         const std::function<void(const nlmsghdr*)>& cb) {
  int err = 0;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    restart();
    err = transact(nlh, cb);
    if (err != EINTR) return err;
  }
  return EAGAIN;
}

struct AttrTable {
  const nlattr* tb[64] = {};
};

int collectAttr(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  int type = mnl_attr_get_type(attr);
  if (type >= 0 && type < 64) t->tb[type] = attr;
  return MNL_CB_OK;
}

IpAddr attrAddr(const nlattr* a, int family) {
  IpAddr out;
  if (!a) return out;
  size_t want = family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(a) < want) return out;
  out.family = family;
  std::memcpy(out.b.data(), mnl_attr_get_payload(a), want);
  return out;
}

void putAddr(nlmsghdr* nlh, uint16_t type, const IpAddr& a) {
  mnl_attr_put(nlh, type, a.size(), a.b.data());
}

// The nexthops of an RTA_MULTIPATH attribute; a malformed tail is dropped.
std::vector<Nexthop> parseMultipath(const nlattr* a, int family) {
  std::vector<Nexthop> hops;
  auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  size_t left = mnl_attr_get_payload_len(a);
  while (left >= sizeof(rtnexthop)) {
    auto* nh = reinterpret_cast<const rtnexthop*>(p);
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    Nexthop h;
    h.oif = nh->rtnh_ifindex;
    h.weight = nh->rtnh_hops;
    int attrLen = static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0));
    auto* at = reinterpret_cast<const nlattr*>(p + RTNH_LENGTH(0));
    for (; mnl_attr_ok(at, attrLen); at = mnl_attr_next(at)) {
      attrLen -= static_cast<int>(MNL_ALIGN(at->nla_len));
      if (mnl_attr_get_type(at) == RTA_GATEWAY) h.gateway = attrAddr(at, family);
    }
    hops.push_back(h);
    size_t step = RTNH_ALIGN(nh->rtnh_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return hops;
}

void putMultipath(nlmsghdr* nlh, const std::vector<Nexthop>& hops) {
  nlattr* nest = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
  for (auto& h : hops) {
    auto* nh = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
    std::memset(nh, 0, sizeof *nh);
    nlh->nlmsg_len += MNL_ALIGN(sizeof(rtnexthop));
    nh->rtnh_ifindex = h.oif;
    nh->rtnh_hops = h.weight;
    if (h.gateway.valid() && !h.gateway.isZero()) putAddr(nlh, RTA_GATEWAY, h.gateway);
    nh->rtnh_len = static_cast<unsigned short>(static_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                               reinterpret_cast<char*>(nh));
  }
  mnl_attr_nest_end(nlh, nest);
}

}  // namespace

namespace {

// The attribute of a type nested in a, or null.
const nlattr* nested(const nlattr* a, uint16_t type) {
  auto* pos = static_cast<const nlattr*>(mnl_attr_get_payload(a));
  int left = static_cast<int>(mnl_attr_get_payload_len(a));
  for (; mnl_attr_ok(pos, left); pos = mnl_attr_next(pos)) {
    if (mnl_attr_get_type(pos) == type) return pos;
    left -= static_cast<int>(MNL_ALIGN(pos->nla_len));
  }
  return nullptr;
}

// DEVCONF_DISABLE_IPV6 of the IFLA_INET6_CONF array inside IFLA_AF_SPEC.
bool ipv6DisabledIn(const nlattr* afSpec) {
  const nlattr* af = nested(afSpec, AF_INET6);
  const nlattr* conf = af ? nested(af, IFLA_INET6_CONF) : nullptr;
  if (!conf || mnl_attr_get_payload_len(conf) <= DEVCONF_DISABLE_IPV6 * sizeof(int32_t))
    return false;
  int32_t value;
  std::memcpy(
      &value,
      static_cast<const char*>(mnl_attr_get_payload(conf)) + DEVCONF_DISABLE_IPV6 * sizeof(int32_t),
      sizeof value);
  return value != 0;
}

}  // namespace

bool parseLinkMsg(const void* msg, Link& out) {
  auto* nlh = static_cast<const nlmsghdr*>(msg);
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  AttrTable t;
  if (mnl_attr_parse(nlh, sizeof(*ifi), collectAttr, &t) < 0) return false;
  out = Link{};
  out.index = ifi->ifi_index;
  out.flags = ifi->ifi_flags;
  out.arphrd = ifi->ifi_type;
  if (t.tb[IFLA_IFNAME]) out.name = mnl_attr_get_str(t.tb[IFLA_IFNAME]);
  if (t.tb[IFLA_MTU]) out.mtu = mnl_attr_get_u32(t.tb[IFLA_MTU]);
  if (t.tb[IFLA_ADDRESS]) {
    auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(t.tb[IFLA_ADDRESS]));
    out.mac.assign(p, p + mnl_attr_get_payload_len(t.tb[IFLA_ADDRESS]));
  }
  if (t.tb[IFLA_AF_SPEC]) out.ipv6Disabled = ipv6DisabledIn(t.tb[IFLA_AF_SPEC]);
  return true;
}

bool parseAddrMsg(const void* msg, Addr& out) {
  auto* nlh = static_cast<const nlmsghdr*>(msg);
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
  AttrTable t;
  if (mnl_attr_parse(nlh, sizeof(*ifa), collectAttr, &t) < 0) return false;
  out = Addr{};
  out.index = static_cast<int>(ifa->ifa_index);
  out.prefixLength = ifa->ifa_prefixlen;
  out.flags = ifa->ifa_flags;
  if (t.tb[IFA_FLAGS]) out.flags = mnl_attr_get_u32(t.tb[IFA_FLAGS]);
  const nlattr* a = t.tb[IFA_LOCAL] ? t.tb[IFA_LOCAL] : t.tb[IFA_ADDRESS];
  out.addr = attrAddr(a, ifa->ifa_family);
  if (t.tb[IFA_CACHEINFO]) {
    auto* ci = static_cast<const ifa_cacheinfo*>(mnl_attr_get_payload(t.tb[IFA_CACHEINFO]));
    out.validLifetime = ci->ifa_valid;
    out.preferredLifetime = ci->ifa_prefered;
  }
  return out.addr.valid();
}

bool parseRouteMsg(const void* msg, Route& out) {
  auto* nlh = static_cast<const nlmsghdr*>(msg);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
  AttrTable t;
  if (mnl_attr_parse(nlh, sizeof(*rtm), collectAttr, &t) < 0) return false;
  out = Route{};
  out.dst.family = rtm->rtm_family;
  if (t.tb[RTA_DST]) out.dst = attrAddr(t.tb[RTA_DST], rtm->rtm_family);
  out.dstLength = rtm->rtm_dst_len;
  if (t.tb[RTA_GATEWAY]) out.gateway = attrAddr(t.tb[RTA_GATEWAY], rtm->rtm_family);
  if (t.tb[RTA_OIF]) out.oif = static_cast<int>(mnl_attr_get_u32(t.tb[RTA_OIF]));
  if (t.tb[RTA_PRIORITY]) out.priority = mnl_attr_get_u32(t.tb[RTA_PRIORITY]);
  if (t.tb[RTA_PREFSRC]) out.prefsrc = attrAddr(t.tb[RTA_PREFSRC], rtm->rtm_family);
  out.protocol = rtm->rtm_protocol;
  out.type = rtm->rtm_type;
  out.scope = rtm->rtm_scope;
  out.table = t.tb[RTA_TABLE] ? mnl_attr_get_u32(t.tb[RTA_TABLE]) : rtm->rtm_table;
  if (t.tb[RTA_MULTIPATH]) out.hops = parseMultipath(t.tb[RTA_MULTIPATH], rtm->rtm_family);
  if (t.tb[RTA_CACHEINFO] &&
      mnl_attr_get_payload_len(t.tb[RTA_CACHEINFO]) >= sizeof(rta_cacheinfo)) {
    auto* ci = static_cast<const rta_cacheinfo*>(mnl_attr_get_payload(t.tb[RTA_CACHEINFO]));
    // In clock ticks, rounded up so a route about to expire still shows.
    long hz = ::sysconf(_SC_CLK_TCK);
    if (ci->rta_expires > 0 && hz > 0)
      out.expires = static_cast<uint32_t>((static_cast<long>(ci->rta_expires) + hz - 1) / hz);
  }
  return true;
}

int nlDumpLinks(std::vector<Link>& out) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  return dump(
      nlh, [&] { out.clear(); },
      [&](const nlmsghdr* m) {
        Link l;
        if (m->nlmsg_type == RTM_NEWLINK && parseLinkMsg(m, l)) out.push_back(std::move(l));
      });
}

int nlDumpAddrs(int family, std::vector<Addr>& out) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(family);
  return dump(
      nlh, [&] { out.clear(); },
      [&](const nlmsghdr* m) {
        Addr a;
        if (m->nlmsg_type == RTM_NEWADDR && parseAddrMsg(m, a)) out.push_back(a);
      });
}

int nlDumpRoutes(int family, std::vector<Route>& out) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  return dump(
      nlh, [&] { out.clear(); },
      [&](const nlmsghdr* m) {
        Route r;
        if (m->nlmsg_type != RTM_NEWROUTE || !parseRouteMsg(m, r) || r.table != RT_TABLE_MAIN ||
            r.type != RTN_UNICAST)
          return;
        if (r.hops.empty()) {
          if (r.oif != 0) out.push_back(r);
          return;
        }
        for (auto& h : r.hops) {
          if (h.oif == 0) continue;
          Route one = r;
          one.gateway = h.gateway;
          one.oif = h.oif;
          out.push_back(one);
        }
      });
}

namespace {

int routeRequest(uint16_t type, uint16_t flags, const Route& r) {
  bool wholeEntry = r.oif == 0 && !r.hops.empty();
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(r.dst.family);
  rtm->rtm_dst_len = static_cast<uint8_t>(r.dstLength);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = type == RTM_NEWROUTE ? (r.protocol ? r.protocol : RTPROT_STATIC) : 0;
  rtm->rtm_type = RTN_UNICAST;
  if (type == RTM_DELROUTE) {
    // A delete names the route as it was read: without its scope, an IPv4
    // on-link route would match a gateway route of the same prefix and priority.
    rtm->rtm_scope = r.dst.family == AF_INET ? r.scope : static_cast<uint8_t>(RT_SCOPE_NOWHERE);
  } else if (r.gateway.valid() || r.dst.family != AF_INET || wholeEntry) {
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  } else {
    rtm->rtm_scope = RT_SCOPE_LINK;
  }
  if (r.dstLength > 0) putAddr(nlh, RTA_DST, r.dst);
  if (wholeEntry) {
    putMultipath(nlh, r.hops);
  } else {
    if (r.gateway.valid() && !r.gateway.isZero()) putAddr(nlh, RTA_GATEWAY, r.gateway);
    if (r.oif) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.oif));
  }
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
  return transact(nlh, nullptr);
}

int addrRequest(uint16_t type, uint16_t flags, const Addr& a) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.addr.family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(a.prefixLength);
  ifa->ifa_index = static_cast<unsigned>(a.index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  putAddr(nlh, IFA_LOCAL, a.addr);
  putAddr(nlh, IFA_ADDRESS, a.addr);
  if (type == RTM_NEWADDR) {
    // Usable at once, as a manually added Windows address is.
    if (a.addr.family == AF_INET6) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    if (a.validLifetime != 0xFFFFFFFF || a.preferredLifetime != 0xFFFFFFFF) {
      ifa_cacheinfo ci{};
      ci.ifa_valid = a.validLifetime;
      ci.ifa_prefered = a.preferredLifetime;
      mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
    }
  }
  return transact(nlh, nullptr);
}

int linkRequest(int index, const std::function<void(nlmsghdr*, ifinfomsg*)>& fill,
                uint16_t type = RTM_NEWLINK) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  if (fill) fill(nlh, ifi);
  return transact(nlh, nullptr);
}

}  // namespace

int nlAddRoute(const Route& r) {
  // Windows keys a route by interface, prefix and next hop (the caller checks
  // those). Under NLM_F_EXCL the kernel would refuse any second route of one
  // prefix and priority, so it is appended and refused only as an exact twin;
  // IPv6 then keeps a gateway route as a sibling of a multipath entry.
  return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, r);
}
int nlDelRoute(const Route& r) {
  return routeRequest(RTM_DELROUTE, 0, r);
}
int nlAddAddr(const Addr& a) {
  return addrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, a);
}
int nlDelAddr(const Addr& a) {
  return addrRequest(RTM_DELADDR, 0, a);
}

int nlSetLinkMtu(int index, unsigned mtu) {
  return linkRequest(index,
                     [&](nlmsghdr* nlh, ifinfomsg*) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); });
}

int nlSetLinkUp(int index, bool up) {
  return linkRequest(index, [&](nlmsghdr*, ifinfomsg* ifi) {
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
  });
}

int nlDelLink(int index) {
  return linkRequest(index, nullptr, RTM_DELLINK);
}

int nlGetRoute(const IpAddr& dst, int oif, bool fibMatch, Route& out) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(dst.family);
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits());
  if (fibMatch) rtm->rtm_flags = RTM_F_FIB_MATCH;
  putAddr(nlh, RTA_DST, dst);
  if (oif) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(oif));
  bool got = false;
  int err = transact(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWROUTE && !got) got = parseRouteMsg(m, out);
  });
  if (err) return err;
  return got ? 0 : ENETUNREACH;
}

}  // namespace winsim::net
