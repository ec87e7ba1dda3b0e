/*
 * Runs the listener and the lifetime of the loopback server, and holds the helpers its connection
 * and datagram code share. startAWGSocksServer builds a shared core and gives it to a detached
 * accept thread, and acceptLoop turns each client into a task that calls handle. Sockets are
 * registered through track so that close can end them, while waiter counts the accept loop and the
 * handlers so that close can wait for them. Closing keeps one order: set the closing flag, cancel
 * the context, end the sockets, wait, then release the listener.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_server_windows.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/proxy/owner.h"
#include "platform/proxy/socks_wire.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_core_windows.h"

namespace tessaline {
namespace socksdetail {

// Called before the task is started; counted later, a closer could see zero while work is still to
// come.
void taskCount::add() {
  std::lock_guard lock(mu_);
  ++n_;
}

void taskCount::done() {
  std::lock_guard lock(mu_);
  // Only the step from 1 to 0 wakes the waiters: with three tasks the first two calls stay quiet.
  if (--n_ == 0) cv_.notify_all();
}

int taskCount::value() const {
  std::lock_guard lock(mu_);
  return n_;
}

bool taskCount::waitZeroFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
}

void taskCount::waitZero() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

std::optional<uint64_t> serverCore::track(std::function<void()> end) {
  // A quick way out that needs no lock; the check below is the one that decides.
  if (closing.load()) {
    end();
    return std::nullopt;
  }
  std::lock_guard lock(connsMu);
  // Checked again under the lock that close takes to end every socket, so a
  // socket is ended either there or here.
  if (closing.load()) {
    end();
    return std::nullopt;
  }
  // Ids start at 1 and are not reused, so a late untrack cannot remove another socket's entry.
  uint64_t id = nextConn++;
  conns.emplace(id, std::move(end));
  return id;
}

void serverCore::untrack(uint64_t id) {
  std::lock_guard lock(connsMu);
  conns.erase(id);
}

// Takes connsMu, so it must not be called with that lock held. The counters are read one after
// another and need not belong to the same instant.
awgSocksDiagnosticSnapshot serverCore::snapshot() {
  awgSocksDiagnosticSnapshot s;
  {
    std::lock_guard lock(connsMu);
    s.connections = static_cast<int64_t>(conns.size());
  }
  s.handlers = activeHandlers.load();
  s.dials = activeDials.load();
  s.tcpRelays = activeRelays.load();
  s.udpRelays = activeUDPRelays.load();
  s.dialAttempts = dialAttempts.load();
  s.dialFailures = dialFailures.load();
  s.dialTimeouts = dialTimeouts.load();
  s.tcpRelayStarts = tcpRelayStarts.load();
  s.udpRelayStarts = udpRelayStarts.load();
  return s;
}

void serverCore::log(const std::string& line) const {
  if (options.log) {
    options.log(line);
  } else {
    writeDiagnosticMessage(line);
  }
}

void serverCore::acceptLoop() {
  for (;;) {
    win::SOCKET s = win::accept(ln.get(), nullptr, nullptr);
    if (s == win::INVALID_SOCKET) {
      // A failed accept ends the loop only once the context is cancelled, which is why close
      // cancels before it shuts the listener down.
      if (ctx->done()) break;
      continue;
    }
    auto client = std::make_shared<proxy::Socket>(s);
    auto id = track([client] { client->shutdown(); });
    if (!id) break;
    // The loop's own count is still held here, so waiter cannot touch zero between accepting a
    // client and counting its handler.
    waiter.add();
    activeHandlers.fetch_add(1);
    auto job = [self = shared_from_this(), client, id = *id] {
      self->handle(client->get());
      // Removed from the table before the handle is closed, and counted as done last, so close
      // returns only after this socket is released.
      self->untrack(id);
      client->reset();
      self->activeHandlers.fetch_sub(1);
      self->waiter.done();
    };
    // When the pool does not take the job it runs on this thread, and no further client is
    // accepted until it ends.
    if (!threads.run(job)) job();
  }
  waiter.done();
}

// Callers that arrive while the first is inside call_once block there, then wait for the handlers
// like the first. Only the first logs and releases the listener.
base::Error serverCore::close() {
  auto start = std::chrono::steady_clock::now();
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    // Set before connsMu is taken: a track that got the lock earlier left its entry for the loop
    // below, and a later one sees the flag and ends its socket itself.
    closing.store(true);
    awgSocksDiagnosticSnapshot s = snapshot();
    log(base::sprintf(
        "netstack SOCKS shutdown started; transport=%s tracked_connections=%d handlers=%d "
        "dials=%d tcp_relays=%d udp_relays=%d dial_attempts=%d dial_failures=%d "
        "dial_timeouts=%d tcp_relay_starts=%d udp_relay_starts=%d",
        transport, s.connections, s.handlers, s.dials, s.tcpRelays, s.udpRelays, s.dialAttempts,
        s.dialFailures, s.dialTimeouts, s.tcpRelayStarts, s.udpRelayStarts));
    // Also ends the handshake and dial timeouts derived from this context, so handlers waiting on
    // them wake.
    cancel();
    ln.shutdown();
    std::lock_guard lock(connsMu);
    // The calls run under connsMu and so must not call track or untrack. The entries stay until
    // their owners remove them.
    for (auto& [id, end] : conns) end();
  });
  if (first && !waiter.waitZeroFor(options.shutdownNotice)) {
    awgSocksDiagnosticSnapshot s = snapshot();
    log(base::sprintf(
        "netstack SOCKS shutdown still waiting; transport=%s tracked_connections=%d handlers=%d "
        "dials=%d tcp_relays=%d udp_relays=%d",
        transport, s.connections, s.handlers, s.dials, s.tcpRelays, s.udpRelays));
  }
  // No limit here: the notice above only reports the delay.
  waiter.waitZero();
  if (!first) return {};
  ln.reset();  // the accept loop has ended
  int64_t running = activeDials.load();
  int64_t detached = detachedDials.load();
  awgSocksDiagnosticSnapshot s = snapshot();
  auto ms = std::chrono::milliseconds(1);
  log(base::sprintf(
      "netstack SOCKS shutdown finished; transport=%s duration=%s tracked_connections=%d "
      "handlers=%d dials=%d detached_dials=%d tcp_relays=%d udp_relays=%d dial_attempts=%d "
      "dial_failures=%d dial_timeouts=%d tcp_relay_starts=%d udp_relay_starts=%d",
      transport,
      base::durationString(base::roundDuration(std::chrono::steady_clock::now() - start, ms)),
      s.connections, s.handlers, running, detached, s.tcpRelays, s.udpRelays, s.dialAttempts,
      s.dialFailures, s.dialTimeouts, s.tcpRelayStarts, s.udpRelayStarts));
  // Asks the task count, not activeDials: a dial lowers activeDials before it disposes of a late
  // connection, and dials only when it is finished. The thread's own reference keeps the core
  // alive until then.
  if (dials.value() > 0) {
    std::thread([self = shared_from_this(), detached, start, ms] {
      self->dials.waitZero();
      self->log(base::sprintf(
          "netstack SOCKS detached dials drained; transport=%s count=%d total_duration=%s",
          self->transport, detached,
          base::durationString(base::roundDuration(std::chrono::steady_clock::now() - start, ms))));
    }).detach();
  }
  return {};
}

base::Error writeSocksReply(win::SOCKET s, uint8_t rep,
                            const std::optional<proxy::Endpoint>& bound) {
  proxy::Endpoint at = bound.value_or(proxy::Endpoint{base::ipAddress::v4(127, 0, 0, 1), 0});
  std::vector<uint8_t> wire = proxy::socks::reply(static_cast<proxy::socks::Reply>(rep), at);
  if (!sendAll(s, wire.data(), wire.size())) return proxy::socketError("SOCKS reply");
  return {};
}

// For example, "::1" and 443 give "[::1]:443", while "example.com" and 443 give "example.com:443".
std::string destinationText(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

proxy::Endpoint fromStack(const netstack::Endpoint& e) {
  return proxy::Endpoint{e.addr, e.port};
}

// True once all n bytes are sent, at once for n = 0. One call offers at most 1 MiB, which keeps
// the length within the int that send takes; a short send moves p on and the rest is offered
// again.
bool sendAll(win::SOCKET s, const uint8_t* p, size_t n) {
  while (n > 0) {
    win::INT sent = win::send(s, reinterpret_cast<const char*>(p),
                              static_cast<win::INT>(std::min<size_t>(n, 1 << 20)), 0);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace socksdetail

awgSocksServer::awgSocksServer(std::shared_ptr<socksdetail::serverCore> core)
    : core_(std::move(core)) {}

// Can run while the accept loop is alive, because that thread holds the core and not this object.
// It blocks until the handlers are done.
awgSocksServer::~awgSocksServer() {
  (void)core_->close();
}

int awgSocksServer::Port() const {
  return core_->port;
}

base::Error awgSocksServer::Close() {
  return core_->close();
}

awgSocksDiagnosticSnapshot awgSocksServer::DiagnosticSnapshot() {
  return core_->snapshot();
}

base::Result<std::shared_ptr<awgSocksServer>> startAWGSocksServer(
    std::shared_ptr<contextNetDialer> tnet, std::vector<std::string> transports,
    awgSocksServerOptions options) {
  // Without a guard this listener may be the worker's first socket.
  if (base::Error err = startWinsock()) {
    return base::errorf("не удалось открыть локальный netstack-шлюз: %w", err);
  }
  auto ln = proxy::listenTcp({base::ipAddress::v4(127, 0, 0, 1), 0});
  if (!ln.ok()) return base::errorf("не удалось открыть локальный netstack-шлюз: %w", ln.error());
  // The listener was opened with port 0, so the real port has to be read back.
  auto bound = proxy::localEndpoint(ln->get());
  if (!bound) {
    return base::errorf("не удалось открыть локальный netstack-шлюз: %w",
                        proxy::socketError("listener address"));
  }
  auto core = std::make_shared<socksdetail::serverCore>();
  core->ln = std::move(*ln);
  core->port = bound->port;
  core->tnet = std::move(tnet);
  core->transport = "unspecified";
  if (!transports.empty() && !transports.front().empty()) core->transport = transports.front();
  core->options = std::move(options);
  std::tie(core->ctx, core->cancel) = base::withCancel(base::background());
  core->pid = proxy::currentProcessId();
  // Counts the accept loop before its thread exists; otherwise an early close could find zero and
  // release the listener under it.
  core->waiter.add();
  std::thread([core] { core->acceptLoop(); }).detach();
  return std::make_shared<awgSocksServer>(core);
}

}  // namespace tessaline
