#include "vpn/client/cmd/tessaline/guard/endpoint_lookup_windows.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/ws2tcpip.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"

namespace tessaline {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// How long a cancelled lookup is awaited before it is left to finish alone.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// One overlapped lookup. It keeps itself alive until its completion has
// run, so a caller that stops waiting never frees what the lookup writes.
struct addrInfoCall {
  struct frame {
    win::OVERLAPPED overlapped{};
    addrInfoCall* self = nullptr;
  } f;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  win::DWORD code = 0;
  win::PADDRINFOEXW result = nullptr;
  win::HANDLE handle = nullptr;
  std::shared_ptr<addrInfoCall> keep;

  ~addrInfoCall() {
    if (result) win::FreeAddrInfoExW(result);
  }

  static void completed(win::DWORD code, win::DWORD, win::LPOVERLAPPED o) {
    addrInfoCall* c = reinterpret_cast<frame*>(o)->self;
    std::shared_ptr<addrInfoCall> last;
    std::lock_guard lock(c->mu);
    c->done = true;
    c->code = code;
    last = std::move(c->keep);
    c->cv.notify_all();
  }

  bool waitDone(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

std::string addressText(const win::SOCKADDR* sa) {
  if (sa->sa_family == win::AF_INET) {
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return base::ipAddress::v4(b).String();
  }
  if (sa->sa_family == win::AF_INET6) {
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return base::ipAddress::v6(b).String();
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> systemEndpointLookup(const base::ContextPtr& ctx,
                                                            const std::string& host) {
  if (ctx && ctx->done()) return base::errorf("lookup %s: %w", host, ctx->err());
  if (base::Error err = startWinsock()) return base::errorf("lookup %s: %w", host, err);
  auto wide = base::toUtf16(host);
  if (!wide.ok()) return base::errorf("lookup %s: %w", host, wide.error());
  auto call = std::make_shared<addrInfoCall>();
  call->f.self = call.get();
  call->keep = call;
  win::ADDRINFOEXW hints{};
  hints.ai_family = win::AF_UNSPEC;
  hints.ai_socktype = win::SOCK_STREAM;
  int rc = win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(wide->c_str()), nullptr,
                               win::NS_DNS, nullptr, &hints, &call->result, nullptr,
                               &call->f.overlapped, &addrInfoCall::completed, &call->handle);
  if (rc != static_cast<int>(win::WSA_IO_PENDING)) {
    call->keep.reset();
    if (rc != 0)
      return base::errorf("lookup %s: %w", host, base::winError(static_cast<uint32_t>(rc)));
  } else {
    while (!call->waitDone(kWaitSlice)) {
      if (ctx && ctx->done()) {
        win::GetAddrInfoExCancel(&call->handle);
        call->waitDone(kCancelGrace);
        return base::errorf("lookup %s: %w", host, ctx->err());
      }
    }
  }
  std::lock_guard lock(call->mu);
  if (call->code == win::WSAHOST_NOT_FOUND || call->code == win::WSANO_DATA) {
    return base::errorf("lookup %s: no such host", host);
  }
  if (call->code != 0) {
    return base::errorf("lookup %s: %w", host, base::winError(call->code));
  }
  std::vector<std::string> out;
  for (win::PADDRINFOEXW ai = call->result; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    std::string text = addressText(ai->ai_addr);
    if (!text.empty()) out.push_back(text);
  }
  if (out.empty()) return base::errorf("lookup %s: no such host", host);
  return out;
}

leaseLookupOps defaultLeaseLookupOps() {
  leaseLookupOps ops;
  ops.listInterfaces = [] { return listNetworkInterfaces(); };
  ops.indexToLUID = interfaceIndexToLUID;
  ops.newResolver = [](std::string_view server, trafficDNSDialOptions options) {
    return newTrafficDNSResolver(server, std::move(options));
  };
  return ops;
}

namespace {

constexpr auto kLeaseDialLimit = std::chrono::seconds(4);

// Every query leaves by the physical interface, whatever the routing table
// says: the guard's policy holds the default route.
trafficDNSDialOptions boundTo(int index) {
  trafficDNSDialOptions o;
  o.dialTimeout = kLeaseDialLimit;
  o.beforeConnect = [index](win::SOCKET s) -> base::Error {
    const win::DWORD value = win::htonl(static_cast<win::u_long>(index));
    if (win::setsockopt(s, win::IPPROTO_IP, win::IP_UNICAST_IF,
                        reinterpret_cast<const char*>(&value), sizeof value) != 0)
      return base::errorf("bind DNS socket to interface %d: %w", index, lastSocketError());
    return base::Error();
  };
  return o;
}

}  // namespace

base::Result<endpointHostLookup> endpointLookupForPhysicalLease(
    const scopedTransitionPhysicalLease& lease) {
  return endpointLookupForPhysicalLeaseWith(lease, defaultLeaseLookupOps());
}

base::Result<endpointHostLookup> endpointLookupForPhysicalLeaseWith(
    const scopedTransitionPhysicalLease& lease, const leaseLookupOps& ops) {
  const std::string name(base::trimSpace(lease.interfaceName));
  auto interfaces = ops.listInterfaces();
  if (!interfaces.ok())
    return base::errorf("resolve endpoint physical interface %q: %w", lease.interfaceName,
                        interfaces.error());
  const networkInterface* found = nullptr;
  for (const auto& i : *interfaces) {
    if (i.name == name) found = &i;
  }
  if (!found)
    return base::errorf("resolve endpoint physical interface %q: %w", lease.interfaceName,
                        base::newError("no such network interface"));
  auto luid = ops.indexToLUID(found->index);
  if (!luid.ok())
    return base::errorf("resolve endpoint interface index %d: %w", found->index, luid.error());
  if (*luid != lease.route.luid)
    return base::errorf("resolve endpoint physical interface changed: expected LUID %d, got %d",
                        lease.route.luid, *luid);
  const auto servers = normalizeScopedTransitionDNS(lease.dns);
  if (servers.empty()) return base::newError("resolve endpoint physical DNS list is empty");
  std::vector<trafficDNSResolverPtr> resolvers;
  for (const auto& server : servers) {
    if (!server.is4()) continue;
    auto r = ops.newResolver(server.String(), boundTo(found->index));
    if (!r.ok()) return r.error();
    resolvers.push_back(*r);
  }
  if (resolvers.empty())
    return base::newError("resolve endpoint physical DNS list has no IPv4 server");
  return endpointHostLookup(
      [resolvers](const base::ContextPtr& ctx,
                  const std::string& host) -> base::Result<std::vector<std::string>> {
        auto addrs = lookupTrafficIPv4WithGateway(ctx ? ctx : base::background(), host, resolvers);
        if (!addrs.ok()) return addrs.error();
        std::vector<std::string> out;
        for (const auto& a : *addrs) out.push_back(a.String());
        return out;
      });
}

}  // namespace tessaline
