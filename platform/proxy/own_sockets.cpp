/*
 * Keeps two maps under one mutex: from a handle to the endpoint strings recorded for it, and from
 * a key built of those strings back to the handle. Marking a socket fills both and forgetting it
 * clears both. A lookup goes from key to handle and then asks the handle for its present endpoints
 * before it answers yes, dropping a record that no longer fits.
 */
#include "platform/proxy/own_sockets.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessaline::proxy {
namespace {

struct Entry {
  std::string local;
  std::optional<std::string> remote;  // none for a listener
};

// The suffix keeps a listener and a connection at the same local endpoint apart: local L gives "L
// listening" alone and "L > R" with remote R.
std::string keyOf(const std::string& local, const std::optional<std::string>& remote) {
  return local + (remote ? " > " + *remote : std::string(" listening"));
}

class Registry {
 public:
  void mark(win::SOCKET s) {
    auto local = localEndpoint(s);
    if (!local) return;
    auto peer = peerEndpoint(s);
    Entry e{local->String(), peer ? std::optional(peer->String()) : std::nullopt};
    std::lock_guard lock(mu_);
    // A handle value may be marked again with other endpoints. Its old key has to leave the index
    // first, or that key would go on naming this handle.
    drop(s);
    index_[keyOf(e.local, e.remote)] = s;
    byHandle_[s] = std::move(e);
  }

  void forget(win::SOCKET s) {
    std::lock_guard lock(mu_);
    drop(s);
  }

  bool holds(const std::string& local, const std::optional<std::string>& remote) {
    std::lock_guard lock(mu_);
    auto it = index_.find(keyOf(local, remote));
    if (it == index_.end()) return false;
    if (stillIs(it->second, local, remote)) return true;
    drop(it->second);
    return false;
  }

 private:
  // The handle's endpoints now: a listener has no peer.
  static bool stillIs(win::SOCKET s, const std::string& local,
                      const std::optional<std::string>& remote) {
    auto l = localEndpoint(s);
    if (!l || l->String() != local) return false;
    auto p = peerEndpoint(s);
    if (!remote) return !p;
    return p && p->String() == *remote;
  }

  void drop(win::SOCKET s) {
    auto it = byHandle_.find(s);
    if (it == byHandle_.end()) return;
    auto at = index_.find(keyOf(it->second.local, it->second.remote));
    // The key may by now belong to a later handle. If 5 and then 9 were marked with equal
    // endpoints, dropping 5 must leave the key pointing at 9.
    if (at != index_.end() && at->second == s) index_.erase(at);
    byHandle_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<win::SOCKET, Entry> byHandle_;
  std::map<std::string, win::SOCKET> index_;
};

Registry& registry() {
  static Registry* r = new Registry;  // used by sockets closed at exit
  return *r;
}

}  // namespace

void markOwnSocket(win::SOCKET s) {
  registry().mark(s);
}

void forgetOwnSocket(win::SOCKET s) {
  registry().forget(s);
}

// Only a listener at that very address: a wildcard one of ours may share its
// port with another program's more specific listener.
bool ownListenerAt(const Endpoint& at) {
  return registry().holds(at.String(), std::nullopt);
}

bool ownConnection(const Endpoint& local, const Endpoint& remote) {
  return registry().holds(local.String(), remote.String());
}

}  // namespace tessaline::proxy
