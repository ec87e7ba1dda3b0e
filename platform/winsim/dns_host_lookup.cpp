// A host name as getaddrinfo and GetAddrInfoExW take it: numbers and
// "localhost" answered at once, every other name through the DNS client.
#include <charconv>
#include <cstring>

#include "base/dns_message.h"
#include "base/strings.h"
#include "platform/win/ws2tcpip.h"
#include "platform/winsim/dns_client.h"

namespace winsim::dns {
namespace {

net::IpAddr special(int family, bool loopback) {
  net::IpAddr a;
  a.family = family;
  if (loopback && family == AF_INET) a.b = {127, 0, 0, 1};
  if (loopback && family == AF_INET6) a.b[15] = 1;
  return a;
}

// IPv6 before IPv4, as Windows' default policy orders them.
std::vector<net::IpAddr> specials(int family, bool loopback) {
  std::vector<net::IpAddr> out;
  for (int f : {AF_INET6, AF_INET})
    if (family == 0 || family == f) out.push_back(special(f, loopback));
  return out;
}

bool parsePort(const char* service, uint16_t& port) {
  port = 0;
  if (service == nullptr || *service == 0) return true;
  const char* end = service + std::strlen(service);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(service, end, v);
  if (ec != std::errc() || p != end || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

int rank(win::DWORD status) {
  if (status == win::WSAHOST_NOT_FOUND) return 0;
  return status == win::WSANO_DATA ? 1 : 2;
}

// Addresses of any type win; otherwise the most telling failure.
void combine(const std::vector<Answer>& answers, HostLookup& out) {
  std::optional<win::DWORD> failure;
  for (const Answer& a : answers) {
    if (a.status == 0) {
      if (out.addrs.empty()) out.canonicalName = a.canonicalName;
      out.addrs.insert(out.addrs.end(), a.addrs.begin(), a.addrs.end());
    } else if (!failure || rank(a.status) < rank(*failure)) {
      failure = a.status;
    }
  }
  out.status = out.addrs.empty() && failure ? *failure : 0;
}

}  // namespace

HostLookup lookupHost(const std::optional<std::string>& node, const char* service, int family,
                      int flags, int cancelFd, std::optional<Clock::time_point> deadline) {
  HostLookup out;
  int hostFamily = family == win::AF_INET6_WINDOWS ? AF_INET6 : family;
  if (hostFamily != 0 && hostFamily != AF_INET && hostFamily != AF_INET6) {
    out.status = win::WSAEAFNOSUPPORT;
    return out;
  }
  if (!parsePort(service, out.port)) {
    out.status = win::WSATYPE_NOT_FOUND;
    return out;
  }
  if (!node) {
    out.addrs = specials(hostFamily, !(flags & win::AI_PASSIVE));
    return out;
  }
  out.canonicalName = *node;
  if (auto a = net::IpAddr::parse(*node)) {
    if (hostFamily != 0 && a->family != hostFamily)
      out.status = win::WSAHOST_NOT_FOUND;
    else
      out.addrs = {*a};
    return out;
  }
  std::string lower = base::toLowerASCII(*node);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if ((flags & win::AI_NUMERICHOST) || lower.empty()) {
    out.status = win::WSAHOST_NOT_FOUND;
    return out;
  }
  if (lower == "localhost") {
    out.addrs = specials(hostFamily, true);
    return out;
  }
  Request req;
  req.name = *node;
  if (hostFamily != AF_INET) req.types.push_back(base::dns::kTypeAAAA);
  if (hostFamily != AF_INET6) req.types.push_back(base::dns::kTypeA);
  req.cancelFd = cancelFd;
  req.deadline = deadline;
  out.canonicalName.clear();
  combine(resolve(req), out);
  return out;
}

}  // namespace winsim::dns
