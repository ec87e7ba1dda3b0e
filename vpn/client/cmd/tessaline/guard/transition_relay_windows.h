// The guard's transition relay: a loopback TCP listener behind the policy
// router's VPN branch that forwards each connection, byte for byte, to the
// candidate attached at that moment, and fails closed while none is.
//
// Every change of the attachment advances a generation; connections and
// leases carry theirs, so ending one candidate cuts exactly its connections
// and a stale lease never detaches a later candidate. Only sockets owned by
// the worker process itself are relayed: the policy router and the health
// probes live there, and no other local user may ride the tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"

namespace tessaline {

// The host calls the relay makes; tests replace single slots.
struct scopedTransitionRelayOps {
  // One accept on the listener: the socket, or the Winsock error.
  std::function<base::Result<socketHandle>(win::SOCKET listener)> accept;
  // The processes that own the other ends of accepted loopback connections,
  // one answer per socket; a burst shares one read of the owner table.
  std::function<std::vector<base::Result<uint32_t>>(const std::vector<win::SOCKET>& accepted)>
      peerOwners;
  // The process whose sockets are relayed.
  uint32_t workerPid = 0;
  // The upstream connect to "127.0.0.1:port", bounded by ctx.
  std::function<base::Result<socketHandle>(const base::ContextPtr& ctx, const std::string& target)>
      dial;
  // The pause after a failed accept; returns early once stop is requested.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
  std::chrono::milliseconds backoffFirst{10};
  std::chrono::milliseconds backoffMax{250};
};
scopedTransitionRelayOps defaultScopedTransitionRelayOps();

// The owners of the peer sockets of accepted connections on 127.0.0.1, from
// one read of the TCP owner table.
std::vector<base::Result<uint32_t>> loopbackPeerOwners(const std::vector<win::SOCKET>& accepted);

struct scopedTransitionRelayCore;

class scopedTransitionRelay {
 public:
  explicit scopedTransitionRelay(std::shared_ptr<scopedTransitionRelayCore> core);
  ~scopedTransitionRelay();
  scopedTransitionRelay(const scopedTransitionRelay&) = delete;
  scopedTransitionRelay& operator=(const scopedTransitionRelay&) = delete;

  int Port() const;
  // The lease of the attachment; closing it detaches that generation only.
  base::Result<closablePtr> Attach(int candidatePort);
  void Revoke();
  bool isDetached() const;
  bool generationAttached(uint64_t generation) const;
  // Closes for good and waits for the accept loop and every pair.
  base::Error Close();

  uint64_t generation() const;
  // Registered pairs, for tests and the guard's checks.
  size_t connectionCount() const;
  const std::shared_ptr<scopedTransitionRelayCore>& core() const { return core_; }

 private:
  std::shared_ptr<scopedTransitionRelayCore> core_;
};
using scopedTransitionRelayPtr = std::shared_ptr<scopedTransitionRelay>;

// The lease handed to the worker; admission reads its relay and generation.
class scopedTransitionRelayLease : public closable {
 public:
  scopedTransitionRelayLease(std::shared_ptr<scopedTransitionRelayCore> relay, uint64_t generation)
      : relay_(std::move(relay)), generation_(generation) {}
  base::Error Close() override;
  uint64_t generation() const { return generation_; }
  bool belongsTo(const scopedTransitionRelay& r) const { return relay_ == r.core(); }

 private:
  std::shared_ptr<scopedTransitionRelayCore> relay_;
  uint64_t generation_;
  std::once_flag once_;
};

// Listens on 127.0.0.1 with a port the system picks and starts accepting.
base::Result<scopedTransitionRelayPtr> startScopedTransitionRelay();
base::Result<scopedTransitionRelayPtr> startScopedTransitionRelayWith(scopedTransitionRelayOps ops);

}  // namespace tessaline
