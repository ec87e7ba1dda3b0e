#include "vpn/client/cmd/tessaline/speedtest/speed_test_http_windows.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto kProxyDialLimit = 10s;

base::Error leafMatches(const std::vector<uint8_t>& want, std::string_view der) {
  if (der.empty()) return base::newError("нода не предоставила сертификат");
  unsigned char got[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), got, &len, EVP_sha256(), nullptr);
  if (len != 32 || CRYPTO_memcmp(got, want.data(), 32) != 0) {
    return base::newError("SHA-256 отпечаток сертификата ноды не совпал");
  }
  return base::Error();
}

speedTestDialer throughProxy(int64_t port) {
  return speedTestProxyDialer(base::sprintf("127.0.0.1:%d", port),
                              timeoutProxyDialer{kProxyDialLimit}.dialer());
}

base::Result<uint32_t> interfaceIndexOf(interfaceLUID luid) {
  win::NET_LUID l{};
  l = luid.net();
  win::NET_IFINDEX index = 0;
  if (win::NETIO_STATUS st = win::ConvertInterfaceLuidToIndex(&l, &index); st != 0) {
    return base::errorf("индекс интерфейса VPN: %w", base::winError(st));
  }
  return static_cast<uint32_t>(index);
}

// The node's address must leave through the tunnel by the routing table as
// it stands: otherwise the test (and its token) would go around it.
base::Error carriedByTunnel(const base::ipAddress& ip, interfaceLUID luid) {
  if (!ip.unmap().is4())
    return base::errorf("адрес диагностики ноды %s не проходит через VPN-туннель", ip);
  auto route = windowsBestRouteToIPv4(ip);
  if (!route.ok() || interfaceLUID(route->row.InterfaceLuid) != luid) {
    return base::errorf("адрес диагностики ноды %s не проходит через VPN-туннель", ip);
  }
  return base::Error();
}

base::Result<socketHandle> dialBound(const base::ContextPtr& ctx, const base::ipAddress& ip,
                                     int port, uint32_t index) {
  if (base::Error err = startWinsock()) return err;
  auto to = socketAddressOf(ip.String(), port);
  if (!to) return base::errorf("некорректный адрес диагностики ноды %s", ip);
  socketHandle s = openSocket(to->family(), win::SOCK_STREAM);
  if (!s.ok()) return lastSocketError();
  const win::DWORD value = win::htonl(static_cast<win::u_long>(index));
  if (win::setsockopt(s.get(), win::IPPROTO_IP, win::IP_UNICAST_IF,
                      reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return base::errorf("привязка к интерфейсу VPN: %w", lastSocketError());
  }
  connectOutcome c = connectWithin(ctx, s.get(), *to);
  if (c.ended) return ctx->err();
  if (c.err) return c.err;
  return s;
}

speedTestDialer boundToInterface(interfaceLUID luid) {
  return [luid](const base::ContextPtr& ctx, const std::string& host,
                const std::string& p) -> base::Result<socketHandle> {
    auto index = interfaceIndexOf(luid);
    if (!index.ok()) return index.error();
    std::vector<std::string> addrs;
    if (auto literal = base::ipAddress::parse(host)) {
      addrs.push_back(literal->String());
    } else {
      auto found = systemLookup(ctx, host);
      if (!found.ok()) return found.error();
      addrs = *found;
    }
    base::Error last = base::errorf("lookup %s: no such host", host);
    for (const std::string& a : addrs) {
      auto ip = base::ipAddress::parse(base::trimSpace(a));
      if (!ip) continue;
      if (base::Error err = carriedByTunnel(ip->unmap(), luid)) {
        last = err;
        continue;
      }
      auto s = dialBound(ctx, *ip, std::stoi(p), *index);
      if (s.ok()) return s;
      last = s.error();
    }
    return last;
  };
}

}  // namespace

// The dial runs on the caller's thread under the caller's context, which
// ends it promptly: nothing of it is left running once the call returns.
speedTestDialer speedTestProxyDialer(const std::string& proxyAddress, proxyDialer forward) {
  return [proxyAddress, forward = std::move(forward)](
             const base::ContextPtr& ctx, const std::string& host,
             const std::string& p) -> base::Result<socketHandle> {
    auto dialer = socks5Dialer(proxyAddress, forward);
    if (!dialer.ok()) {
      return base::errorf("не удалось открыть диагностический путь VPN: %w", dialer.error());
    }
    auto conn = (*dialer)(ctx, "tcp", base::joinHostPort(host, p));
    if (!conn.ok()) return conn.error();
    return std::move(conn->sock);
  };
}

speedTestDialer speedTestTunnelDialer(const speedTestTunnelPath& path) {
  if (path.proxyPort > 0) return throughProxy(path.proxyPort);
  if (!path.tunnelLUID.empty()) return boundToInterface(path.tunnelLUID);
  return [](const base::ContextPtr&, const std::string&,
            const std::string&) -> base::Result<socketHandle> {
    return base::newError("нет пути в VPN-туннель для диагностики");
  };
}

base::Result<speedTestClient> speedTestHTTPClientWith(speedTestDialer dial,
                                                      std::string_view certificateSHA256) {
  dialledTransportOptions o;
  o.dial = std::move(dial);
  std::string_view hash = base::trimSpace(certificateSHA256);
  if (!hash.empty()) {
    auto want = base::hexDecode(hash);
    if (!want.ok() || want->size() != 32) {
      return base::newError("некорректный отпечаток сертификата ноды");
    }
    o.leafCheck = [w = *want](std::string_view der) { return leafMatches(w, der); };
  }
  httpClient client = dialledHTTPClient(std::move(o), 0ns);
  return speedTestClient{client, [client] { closeIdleConnections(client); }};
}

base::Result<speedTestClient> speedTestHTTPClient(const speedTestTunnelPath& path,
                                                  std::string_view certificateSHA256) {
  return speedTestHTTPClientWith(speedTestTunnelDialer(path), certificateSHA256);
}

}  // namespace tessaline
