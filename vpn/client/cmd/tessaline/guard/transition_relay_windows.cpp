#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "platform/proxy/own_sockets.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/workers.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/processthreadsapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

// Each connection dials on a task of its own, so a slow dial holds up only its
// own connection. A loopback candidate whose accept queue a burst has filled
// answers on the kernel's resent SYN, a second or three later: that is the
// bound's scale. An ended generation cuts its dials at once.
constexpr auto kDialLimit = std::chrono::seconds(5);
constexpr int kCopyBuffer = 64 * 1024;
// Connections taken off the listener at once and checked with one table read.
constexpr size_t kBurst = 64;

// One relayed connection. Its sockets are shut down by whoever ends it, so
// blocked copies wake, and closed only by its forwarding task once both
// copies have ended: no fd is closed while a copy may still use it.
struct relayPair {
  relayPair(uint64_t g, socketHandle c, socketHandle t)
      : generation(g), client(std::move(c)), target(std::move(t)) {}

  void shut() {
    std::lock_guard lock(mu);
    if (shutDone || released) return;
    shutDone = true;
    proxy::forgetOwnSocket(target.get());
    win::shutdown(client.get(), win::SD_BOTH);
    win::shutdown(target.get(), win::SD_BOTH);
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    proxy::forgetOwnSocket(target.get());
    client.reset();
    target.reset();
  }

  const uint64_t generation;
  socketHandle client, target;
  std::mutex mu;
  bool shutDone = false, released = false;
};
using relayPairPtr = std::shared_ptr<relayPair>;

base::Result<socketHandle> acceptOnce(win::SOCKET listener) {
  socketHandle s(win::accept(listener, nullptr, nullptr));
  if (!s.ok()) return lastSocketError();
  return s;
}

base::Result<socketHandle> dialLoopback(const base::ContextPtr& ctx, const std::string& target) {
  auto colon = target.rfind(':');
  int port = 0;
  std::optional<socketAddress> addr;
  if (colon != std::string::npos) {
    const char* end = target.data() + target.size();
    if (std::from_chars(target.data() + colon + 1, end, port).ptr == end) {
      addr = socketAddressOf(target.substr(0, colon), port);
    }
  }
  if (!addr) return base::errorf("bad relay target %s", target);
  socketHandle s = openSocket(win::AF_INET, win::SOCK_STREAM);
  if (!s.ok()) return lastSocketError();
  connectOutcome out = connectWithin(ctx, s.get(), *addr);
  if (out.ended) return ctx->err();
  if (out.err) return out.err;
  if (base::Error err = setNonBlocking(s.get(), false)) return err;
  // The candidate's SOCKS server then knows its peer without an owner lookup.
  proxy::markOwnSocket(s.get());
  return s;
}

void pauseFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

bool sendAll(win::SOCKET s, const char* p, int n) {
  while (n > 0) {
    int sent = win::send(s, p, n, 0);
    if (sent <= 0) return false;
    p += sent;
    n -= sent;
  }
  return true;
}

// The IPv4 connection rows of the owner table, read in one call when the
// size of the last read still fits.
base::Result<std::vector<win::MIB_TCPROW_OWNER_PID>> readTcpOwnerTable() {
  static std::atomic<size_t> lastSize{0};
  std::vector<unsigned char> buf;
  win::DWORD size = static_cast<win::DWORD>(lastSize.load()), rc = win::ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the sizing and the read: ask with room to spare.
  for (int attempt = 0; attempt < 16 && rc == win::ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(std::max<size_t>(size + size / 4 + 64 * sizeof(win::MIB_TCPROW_OWNER_PID),
                                sizeof(win::MIB_TCPTABLE_OWNER_PID)));
    size = static_cast<win::DWORD>(buf.size());
    rc = win::GetExtendedTcpTable(buf.data(), &size, false, win::AF_INET,
                                  win::TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != win::ERROR_SUCCESS) {
    return base::errorf("relay peer owner table: %w", base::winError(rc));
  }
  win::DWORD n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  lastSize.store(offsetof(win::MIB_TCPTABLE_OWNER_PID, table) +
                 n * sizeof(win::MIB_TCPROW_OWNER_PID));
  std::vector<win::MIB_TCPROW_OWNER_PID> rows(n);
  if (n) {
    std::memcpy(rows.data(), buf.data() + offsetof(win::MIB_TCPTABLE_OWNER_PID, table),
                n * sizeof(win::MIB_TCPROW_OWNER_PID));
  }
  return rows;
}

base::Result<uint32_t> peerOwnerIn(const std::vector<win::MIB_TCPROW_OWNER_PID>& rows,
                                   win::SOCKET accepted) {
  win::SOCKADDR_IN local{}, peer{};
  win::INT ll = sizeof local, pl = sizeof peer;
  if (win::getsockname(accepted, reinterpret_cast<win::SOCKADDR*>(&local), &ll) != 0 ||
      win::getpeername(accepted, reinterpret_cast<win::SOCKADDR*>(&peer), &pl) != 0) {
    return base::errorf("relay peer address: %w", lastSocketError());
  }
  if (local.sin_family != win::AF_INET || peer.sin_family != win::AF_INET) {
    return base::newError("relay peer is not an IPv4 connection");
  }
  for (const win::MIB_TCPROW_OWNER_PID& row : rows) {
    // The peer's row: its local end is our remote end and the other way round.
    if (row.dwLocalAddr == peer.sin_addr.S_un.S_addr &&
        (row.dwLocalPort & 0xffff) == peer.sin_port &&
        row.dwRemoteAddr == local.sin_addr.S_un.S_addr &&
        (row.dwRemotePort & 0xffff) == local.sin_port && row.dwOwningPid != 0) {
      return static_cast<uint32_t>(row.dwOwningPid);
    }
  }
  return base::errorf("relay peer 127.0.0.1:%d has no owning process", win::ntohs(peer.sin_port));
}

// The end of a connection's back copy, waited for as a thread is joined.
class backCopy {
 public:
  void done() {
    // Notified under the lock: once the flag is seen, this object may end.
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Another connection waits on the listener.
bool acceptPending(win::SOCKET listener) {
  win::WSAPOLLFD p{listener, win::POLLRDNORM, 0};
  return win::WSAPoll(&p, 1, 0) == 1 && (p.revents & win::POLLRDNORM);
}

}  // namespace

struct scopedTransitionRelayCore : std::enable_shared_from_this<scopedTransitionRelayCore> {
  scopedTransitionRelayOps ops;
  socketHandle ln;
  int port = 0;

  mutable std::mutex mu;
  std::string target;
  uint64_t generation = 0;
  // Ends with the generation: the dials of the attachment it holds.
  base::ContextPtr generationDials;
  std::function<void()> endGenerationDials = [] {};
  bool closed = false;
  std::set<relayPairPtr> connections;
  // The waiter: the accept loop and one unit per connection task.
  int running = 0;
  std::condition_variable idle;

  std::mutex closeMu;
  std::jthread acceptLoop;
  // The connection tasks and their back copies: a thread parks for the next
  // connection instead of being created for each. Detached, as a task's end
  // may drop the last hold on this core; close waits for the tasks through
  // running, and then lets the parked threads go.
  proxy::Workers tasks{1024, std::chrono::seconds(10), proxy::Workers::Ending::detach};

  std::vector<relayPairPtr> connectionsForGenerationLocked(uint64_t g) const {
    std::vector<relayPairPtr> out;
    for (const auto& c : connections) {
      if (c->generation == g) out.push_back(c);
    }
    return out;
  }

  // Ends the current attachment and advances the generation; the caller
  // closes what it returns outside the lock.
  std::vector<relayPairPtr> endAttachmentLocked() {
    uint64_t g = generation;
    target.clear();
    ++generation;
    newGenerationDialsLocked();
    return connectionsForGenerationLocked(g);
  }

  // Cancelling is no blocking work: the dials wake on their own tasks.
  void newGenerationDialsLocked() {
    endGenerationDials();
    std::tie(generationDials, endGenerationDials) = base::withCancel(base::background());
  }

  void countOff() {
    std::lock_guard lock(mu);
    --running;
    idle.notify_all();
  }

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  void runAcceptLoop(std::stop_token stop) {
    auto delay = ops.backoffFirst;
    for (;;) {
      auto accepted = ops.accept(ln.get());
      if (!accepted.ok()) {
        if (isClosed() || stop.stop_requested()) break;
        // A lasting failure (EMFILE) must not spin; Close wakes the pause.
        ops.pause(delay, stop);
        delay = std::min(delay * 2, ops.backoffMax);
        continue;
      }
      delay = ops.backoffFirst;
      std::vector<socketHandle> burst;
      burst.push_back(std::move(*accepted));
      while (burst.size() < kBurst && acceptPending(ln.get())) {
        auto more = ops.accept(ln.get());
        if (!more.ok()) break;
        burst.push_back(std::move(*more));
      }
      relayBurst(burst);
    }
    countOff();
  }

  void relayBurst(std::vector<socketHandle>& burst) {
    if (!attached()) return;  // fail closed: nothing is dialled
    std::vector<win::SOCKET> sockets;
    for (auto& s : burst) sockets.push_back(s.get());
    auto owners = ops.peerOwners(sockets);
    for (size_t i = 0; i < burst.size(); ++i) {
      bool own = i < owners.size() && owners[i].ok() && *owners[i] == ops.workerPid;
      if (own) {
        startConnection(std::move(burst[i]));
      } else if (i < owners.size() && !owners[i].ok()) {
        // Refused as unknown, not as another program's: the log tells which.
        writeDiagnosticMessage(
            base::sprintf("scoped transition relay refused a connection; owner=unknown reason=%s",
                          owners[i].error().message()));
      }
    }
  }

  bool attached() const {
    std::lock_guard lock(mu);
    return !closed && !target.empty();
  }

  // Each connection dials on a task of its own, so one slow candidate does
  // not hold up the acceptance of the next.
  void startConnection(socketHandle client) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      ++running;
    }
    // Held by pointer: a task is copyable, a socket is not.
    auto c = std::make_shared<socketHandle>(std::move(client));
    bool started = tasks.run([self = shared_from_this(), c] {
      self->connect(std::move(*c));
      self->countOff();
    });
    if (!started) countOff();
  }

  void connect(socketHandle client) {
    std::string t;
    uint64_t g = 0;
    base::ContextPtr dials;
    {
      std::lock_guard lock(mu);
      if (closed || target.empty()) return;
      t = target;
      g = generation;
      dials = generationDials;
    }
    auto [ctx, cancel] = base::withTimeout(dials, kDialLimit);
    auto upstream = ops.dial(ctx, t);
    cancel();
    if (!upstream.ok()) return;
    auto pair = std::make_shared<relayPair>(g, std::move(client), std::move(*upstream));
    {
      std::lock_guard lock(mu);
      // A revoke, detach or close during the dial wins.
      if (closed || target != t || generation != g) return;
      connections.insert(pair);
    }
    forward(pair);
  }

  // A first EOF passes on as a half-close, so a request's reply still comes
  // back; an error ends both directions.
  static void copy(relayPair& pair, win::SOCKET from, win::SOCKET to) {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      int n = win::recv(from, buf.data(), kCopyBuffer, 0);
      if (n == 0) {
        win::shutdown(to, win::SD_SEND);
        return;
      }
      if (n < 0 || !sendAll(to, buf.data(), n)) {
        pair.shut();
        return;
      }
    }
  }

  void forward(const relayPairPtr& pair) {
    win::SOCKET c = pair->client.get(), t = pair->target.get();
    backCopy back;
    if (tasks.run([&pair, &back, c, t] {
          copy(*pair, t, c);
          back.done();
        })) {
      copy(*pair, c, t);
      back.wait();  // it uses this frame, as a joined thread would
    } else {
      pair->shut();
    }
    {
      std::lock_guard lock(mu);
      connections.erase(pair);
    }
    pair->release();
  }

  base::Error close() {
    std::lock_guard serial(closeMu);
    std::vector<relayPairPtr> pairs;
    {
      std::lock_guard lock(mu);
      if (closed) return base::Error();
      closed = true;
      target.clear();
      ++generation;
      newGenerationDialsLocked();
      pairs.assign(connections.begin(), connections.end());
    }
    acceptLoop.request_stop();
    proxy::forgetOwnSocket(ln.get());
    win::shutdown(ln.get(), win::SD_BOTH);
    for (auto& p : pairs) p->shut();
    {
      std::unique_lock lock(mu);
      idle.wait(lock, [&] { return running == 0; });
    }
    tasks.close();
    if (acceptLoop.joinable()) acceptLoop.join();
    ln.reset();
    return base::Error();
  }
};

scopedTransitionRelayOps defaultScopedTransitionRelayOps() {
  scopedTransitionRelayOps ops;
  ops.accept = acceptOnce;
  ops.peerOwners = loopbackPeerOwners;
  ops.workerPid = win::GetCurrentProcessId();
  ops.dial = dialLoopback;
  ops.pause = pauseFor;
  return ops;
}

std::vector<base::Result<uint32_t>> loopbackPeerOwners(const std::vector<win::SOCKET>& accepted) {
  std::vector<base::Result<uint32_t>> out;
  // Read once, and only for a peer this process did not record.
  std::optional<base::Result<std::vector<win::MIB_TCPROW_OWNER_PID>>> table;
  for (win::SOCKET s : accepted) {
    auto peer = proxy::peerEndpoint(s);
    auto local = proxy::localEndpoint(s);
    if (peer && local && proxy::ownConnection(*peer, *local)) {
      out.push_back(static_cast<uint32_t>(win::GetCurrentProcessId()));
      continue;
    }
    if (!table) {
      // A read that failed says nothing of the owners: tried again first.
      table = readTcpOwnerTable();
      for (int attempt = 1; attempt < 3 && !table->ok(); ++attempt) table = readTcpOwnerTable();
    }
    if (!table->ok()) {
      out.push_back(table->error());
      continue;
    }
    out.push_back(peerOwnerIn(**table, s));
  }
  return out;
}

scopedTransitionRelay::scopedTransitionRelay(std::shared_ptr<scopedTransitionRelayCore> core)
    : core_(std::move(core)) {}

scopedTransitionRelay::~scopedTransitionRelay() {
  (void)Close();
}

int scopedTransitionRelay::Port() const {
  return core_ ? core_->port : 0;
}

base::Result<closablePtr> scopedTransitionRelay::Attach(int candidatePort) {
  if (!core_ || candidatePort < 1 || candidatePort > 65535) {
    return base::errorf("invalid scoped transition candidate port %d", candidatePort);
  }
  std::lock_guard lock(core_->mu);
  if (core_->closed) return errScopedTransitionGuardInactive;
  if (!core_->target.empty()) {
    return base::newError("scoped transition relay already has an active candidate");
  }
  ++core_->generation;
  core_->target = "127.0.0.1:" + std::to_string(candidatePort);
  return closablePtr(std::make_shared<scopedTransitionRelayLease>(core_, core_->generation));
}

void scopedTransitionRelay::Revoke() {
  if (!core_) return;
  std::vector<relayPairPtr> cut;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    cut = core_->endAttachmentLocked();
  }
  for (auto& p : cut) p->shut();
}

bool scopedTransitionRelay::isDetached() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  return !core_->closed && core_->target.empty();
}

bool scopedTransitionRelay::generationAttached(uint64_t generation) const {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  return !core_->closed && !core_->target.empty() && core_->generation == generation;
}

base::Error scopedTransitionRelay::Close() {
  return core_ ? core_->close() : base::Error();
}

uint64_t scopedTransitionRelay::generation() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->generation;
}

size_t scopedTransitionRelay::connectionCount() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  return core_->connections.size();
}

base::Error scopedTransitionRelayLease::Close() {
  std::call_once(once_, [&] {
    if (!relay_) return;
    std::vector<relayPairPtr> cut;
    {
      std::lock_guard lock(relay_->mu);
      // A stale lease leaves a later attachment untouched.
      if (relay_->closed || relay_->generation != generation_) return;
      cut = relay_->endAttachmentLocked();
    }
    for (auto& p : cut) p->shut();
  });
  return base::Error();
}

base::Result<scopedTransitionRelayPtr> startScopedTransitionRelayWith(
    scopedTransitionRelayOps ops) {
  if (!ops.accept || !ops.peerOwners || !ops.dial || !ops.pause) {
    return base::newError("scoped transition relay operations are incomplete");
  }
  auto core = std::make_shared<scopedTransitionRelayCore>();
  core->ops = std::move(ops);
  core->newGenerationDialsLocked();
  auto fail = [](const base::Error& cause) {
    return base::errorf("could not reserve scoped transition relay: %w", cause);
  };
  if (base::Error err = startWinsock()) return fail(err);
  core->ln = openSocket(win::AF_INET, win::SOCK_STREAM);
  if (!core->ln.ok()) return fail(lastSocketError());
  auto addr = socketAddressOf("127.0.0.1", 0);
  if (win::bind(core->ln.get(), addr->get(), addr->length) != 0 ||
      win::listen(core->ln.get(), win::SOMAXCONN) != 0) {
    return fail(lastSocketError());
  }
  win::SOCKADDR_IN bound{};
  win::INT len = sizeof bound;
  if (win::getsockname(core->ln.get(), reinterpret_cast<win::SOCKADDR*>(&bound), &len) != 0) {
    return fail(lastSocketError());
  }
  core->port = win::ntohs(bound.sin_port);
  // The policy's SOCKS outbound then knows the relay for ours without a lookup.
  proxy::markOwnSocket(core->ln.get());
  core->running = 1;
  try {
    // The loop uses the core by address: Close joins it before the core can go.
    core->acceptLoop = std::jthread([c = core.get()](std::stop_token st) { c->runAcceptLoop(st); });
  } catch (const std::system_error& e) {
    return fail(base::newError(e.what()));
  }
  return std::make_shared<scopedTransitionRelay>(core);
}

base::Result<scopedTransitionRelayPtr> startScopedTransitionRelay() {
  return startScopedTransitionRelayWith(defaultScopedTransitionRelayOps());
}

}  // namespace tessaline
