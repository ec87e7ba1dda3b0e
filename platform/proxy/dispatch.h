// From an accepted connection to its outbound: routing, the bounded dial,
// the access message, and the relay that counts payload.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/engine.h"
#include "platform/proxy/socket.h"

namespace tessaline::proxy {

struct Connection {
  std::string inboundTag;
  Endpoint source;
  Target target;
  bool udp = false;
  // The full image path of the process behind the connection.
  std::function<std::optional<std::string>()> processPath;
};

RouteQuery routeQuery(const Connection& c);

struct DialedStream {
  std::unique_ptr<Stream> stream;
  RoutedOutbound via;
};

// Routes c and dials within the dial limit; conn is the connection's context.
base::Result<DialedStream> dialRouted(Engine& e, const Connection& c, const base::ContextPtr& conn);

struct DialedDatagrams {
  std::unique_ptr<Datagrams> session;
  RoutedOutbound via;
};
base::Result<DialedDatagrams> dialRoutedUdp(Engine& e, const Connection& c,
                                            const base::ContextPtr& conn);

// Copies both ways until both ends finished or one failed; client to remote
// counts as uplink. The way down runs on a thread of e; once e is closed,
// both ends are aborted instead.
void relay(Engine& e, Stream& client, Stream& remote, const RoutedOutbound& via);

}  // namespace tessaline::proxy
