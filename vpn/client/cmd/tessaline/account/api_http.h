// HTTP clients of the control plane and of the external-IP lookup, on
// libcurl: one shared transport (connection pool) per normalised certificate
// pin, HTTP/2 offered with HTTP/1.1 as fallback, no proxy, no cookies, and
// redirect answers handed back instead of followed.
//
// This file also defines controlPlaneTransport() of account_http.h: the
// account calls' transport slot bound to these clients (the request's
// timeout becomes the client's overall limit).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {

class httpTransportPool;  // a pool of connections with one trust rule

// An HTTP client: a transport and an overall time limit per exchange (body
// included). Cheap to copy; safe for concurrent use.
struct httpClient {
  std::shared_ptr<httpTransportPool> transport;
  std::chrono::nanoseconds timeout{0};  // 0: no limit of its own

  // Sends the request and reads at most request.maxBody bytes of the body
  // (the rest is left unread and the connection dropped). request.timeout is
  // not looked at: the client's limit governs. request.ctx, when set, ends
  // the exchange at once when done, with the context's error as cause. An
  // answer of any status, 3xx included, is a result, also one whose body
  // broke off (readError then says why); the error is only for getting no
  // answer ("Get \"url\": cause").
  base::Result<httpTransportResponse> send(const httpTransportRequest& request) const;
};

// The shared transport of a pin (normalised: trimmed, ':' removed, lower
// case; empty means the system's trusted roots). Made on first use, kept for
// the life of the process; dials through sharedControlPlaneDNS().
std::shared_ptr<httpTransportPool> sharedControlPlaneTransport(std::string_view pin);

// A new client on the shared transport of the pin.
httpClient controlPlaneHTTPClient(std::string_view pin, std::chrono::nanoseconds timeout);

// A plain direct client: system roots and host names, no address cache. Host
// names are resolved by lookup (the host's DNS client), bounded by the
// exchange's context, and every address is handed to libcurl in the order
// given, so libcurl never resolves a name itself. Its transport is made per
// call.
httpClient directHTTPClient(std::chrono::nanoseconds timeout, dnsLookupFunc lookup = systemLookup);

// A client whose every connection goes through the SOCKS5 proxy at
// 127.0.0.1:port without authentication; target host names are handed to
// the proxy unresolved. The connection to the proxy has connectTimeout.
httpClient socksHTTPClient(int port, std::chrono::nanoseconds connectTimeout,
                           std::chrono::nanoseconds timeout);

// A client that makes every connection with a dialler of its own (to a
// name or an address literal, never resolved here), so the caller decides
// which path its sockets take. With TLS the leaf certificate's DER is judged
// by leafCheck alone: no chain, no host name. Connections kept idle are
// bounded per client and per host.
struct dialledTransportOptions {
  std::function<base::Result<socketHandle>(const base::ContextPtr& ctx, const std::string& host,
                                           const std::string& port)>
      dial;
  std::function<base::Error(std::string_view leafDER)> leafCheck;
  size_t idleConnections = 4;
  size_t idleConnectionsPerHost = 4;
};
httpClient dialledHTTPClient(dialledTransportOptions options, std::chrono::nanoseconds timeout);

// Drops the client's idle connections; a request later dials anew.
void closeIdleConnections(const httpClient& client);

}  // namespace tessaline
