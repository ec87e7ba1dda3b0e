// The HTTP client of a speed test: every connection enters the tunnel (its
// loopback SOCKS5 port, or a socket bound to its interface after the route
// to the node was seen to go through it), and TLS trusts exactly the node's
// pinned leaf certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"

namespace tessaline {

// The way into the tunnel being measured.
struct speedTestTunnelPath {
  int64_t proxyPort = 0;     // the handle's loopback SOCKS5 port; 0 when none
  interfaceLUID tunnelLUID;  // the tunnel interface when there is no port
};

using speedTestDialer = std::function<base::Result<socketHandle>(
    const base::ContextPtr& ctx, const std::string& host, const std::string& port)>;

// The dialler of the path: through the proxy when there is a port, else
// bound to the tunnel interface, refusing a node the tunnel does not carry;
// with neither, every dial fails.
speedTestDialer speedTestTunnelDialer(const speedTestTunnelPath& path);

// Through the SOCKS5 proxy at proxyAddress, reached by forward; the dial
// ends with the caller's context and has ended when it returns.
speedTestDialer speedTestProxyDialer(const std::string& proxyAddress, proxyDialer forward);

struct speedTestClient {
  httpClient client;
  std::function<void()> closeIdle;
};

// A trimmed, non-empty hash must be 32 bytes of hex ("некорректный отпечаток
// сертификата ноды"); an empty one leaves TLS to its defaults (plain HTTP
// to a loopback node in test builds).
base::Result<speedTestClient> speedTestHTTPClient(const speedTestTunnelPath& path,
                                                  std::string_view certificateSHA256);
base::Result<speedTestClient> speedTestHTTPClientWith(speedTestDialer dial,
                                                      std::string_view certificateSHA256);

}  // namespace tessaline
