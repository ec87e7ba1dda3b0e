// The control plane's dialler: the last address of each host that accepted
// a connection is kept in "dns-cache.json" and tried before the resolver, so
// the account service stays reachable when name resolution fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host_port.h"
#include "platform/win/winsock2.h"

namespace tessaline {

// A connected TCP socket; closed when the last copy goes.
class netConn {
 public:
  netConn() = default;
  explicit netConn(win::SOCKET s);
  win::SOCKET fd() const { return s_ ? *s_ : win::INVALID_SOCKET_WINDOWS; }
  explicit operator bool() const { return fd() != win::INVALID_SOCKET_WINDOWS; }
  // Hands the socket over; the netConn no longer closes it.
  win::SOCKET release();
  void close();
  // The peer address as text (dotted IPv4 or canonical IPv6).
  std::string remoteAddress() const;

 private:
  std::shared_ptr<win::SOCKET> s_;
};

// Host name resolution: every address of the name in the resolver's order.
using dnsLookupFunc = std::function<base::Result<std::vector<std::string>>(const base::ContextPtr&,
                                                                           const std::string&)>;
// One TCP connect to an IP address and port; bounded only by the context.
using tcpDialFunc = std::function<base::Result<netConn>(
    const base::ContextPtr&, const std::string& network, const std::string& ip, int port)>;

// The system resolver (getaddrinfo), abandoned when the context ends.
base::Result<std::vector<std::string>> systemLookup(const base::ContextPtr& ctx,
                                                    const std::string& host);
// A non-blocking connect that gives up when the context ends.
base::Result<netConn> dialTCP(const base::ContextPtr& ctx, const std::string& network,
                              const std::string& ip, int port);

struct tlsConfig;
class tlsConn;

class persistentDNSCache {
 public:
  explicit persistentDNSCache(std::string path);

  std::vector<std::string> cached(std::string_view host) const;
  void remember(std::string_view host, std::string_view address);
  void forget(std::string_view host);

  // Cached addresses first, then the resolver's (each address once);
  // a connect that succeeds is remembered.
  base::Result<netConn> DialContext(const base::ContextPtr& ctx, const std::string& network,
                                    const std::string& address);
  // DialContext and a TLS handshake; a failed handshake forgets the host
  // and, when an address was cached, tries once more with a fresh lookup.
  base::Result<tlsConn> DialTLSContext(const base::ContextPtr& ctx, const std::string& network,
                                       const std::string& address, const tlsConfig& config);

  // Replaceable for tests; bound to systemLookup and dialTCP.
  dnsLookupFunc lookup;
  tcpDialFunc dial;

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<persistentDNSCache> openPersistentDNSCache(const std::string& path);
  void writeLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, std::vector<std::string>> entries_;
};

// A cache on path (may be empty: memory only); a missing, unreadable or
// malformed file starts it empty.
std::shared_ptr<persistentDNSCache> openPersistentDNSCache(const std::string& path);

// The process's cache on "dns-cache.json" of the application data folder,
// made exactly once.
std::shared_ptr<persistentDNSCache> sharedControlPlaneDNS();

// The canonical text of an IP address (brackets allowed around IPv6), or
// empty when it is none.
std::string canonicalIP(std::string_view text);

}  // namespace tessaline
