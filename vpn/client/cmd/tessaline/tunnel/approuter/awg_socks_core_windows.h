// Inside the loopback SOCKS5 server: its shared state and the steps of one
// connection, for the files that serve it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "platform/proxy/outbound.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/stream.h"
#include "platform/proxy/workers.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/awg_socks_server_windows.h"

namespace tessaline::socksdetail {

// Counts tasks and lets a closer wait for none.
class taskCount {
 public:
  void add();
  void done();
  int value() const;
  // False when tasks remain after limit.
  bool waitZeroFor(std::chrono::nanoseconds limit);
  void waitZero();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

struct serverCore : std::enable_shared_from_this<serverCore> {
  proxy::Socket ln;
  int port = 0;
  std::shared_ptr<contextNetDialer> tnet;
  std::string transport;
  awgSocksServerOptions options;
  base::ContextPtr ctx;
  std::function<void()> cancel;
  std::once_flag once;
  uint32_t pid = 0;

  // Every open socket the server owns, as the call that wakes and ends it.
  // The calls run under connsMu, so an owner that untracks a socket before
  // closing its handle never sees it ended through a reused handle.
  std::mutex connsMu;
  std::map<uint64_t, std::function<void()>> conns;
  uint64_t nextConn = 1;

  // The threads of the handlers, dials and relays: a thread parks for the
  // next connection instead of being created for each one. Detached at the
  // end, as they were born: a dial the server abandoned may outlive it, and
  // the task counts below are what a closer waits for.
  proxy::Workers threads{1024, std::chrono::seconds(10), proxy::Workers::Ending::detach};
  taskCount waiter;  // the accept loop and the handlers
  taskCount dials;   // dial tasks still running
  std::atomic<bool> closing{false};

  std::atomic<int64_t> activeHandlers{0}, activeDials{0}, detachedDials{0}, activeRelays{0},
      activeUDPRelays{0};
  std::atomic<int64_t> dialAttempts{0}, dialFailures{0}, dialTimeouts{0}, tcpRelayStarts{0},
      udpRelayStarts{0};

  // nullopt when the server is closing; end has then run.
  std::optional<uint64_t> track(std::function<void()> end);
  void untrack(uint64_t id);
  awgSocksDiagnosticSnapshot snapshot();
  void log(const std::string& line) const;

  void acceptLoop();
  void handle(win::SOCKET client);
  // Dials within ctx; a context that ends first abandons the dial, whose late
  // connection is closed on arrival.
  base::Result<std::shared_ptr<netstack::Conn>> dialContext(const base::ContextPtr& ctx,
                                                            const std::string& network,
                                                            const std::string& address);
  void handleConnect(win::SOCKET client, const std::string& destination);
  void handleUDPAssociate(win::SOCKET client);
  base::Error close();
};

struct socksRequest {
  uint8_t command = 0;
  proxy::Target target;
};

// Greeting and request, the method choice and an address refusal written
// back; nullopt once the connection is answered and done.
std::optional<socksRequest> readSocksRequest(proxy::Stream& client);

// The reply: 05 REP 00 01, the IPv4 form of bound (0.0.0.0 without one) and
// its port; failures name 127.0.0.1 and port 0.
base::Error writeSocksReply(win::SOCKET s, uint8_t rep,
                            const std::optional<proxy::Endpoint>& bound);
// "host:port", the host in brackets when it holds a colon.
std::string destinationText(const std::string& host, uint16_t port);
proxy::Endpoint fromStack(const netstack::Endpoint& e);
bool sendAll(win::SOCKET s, const uint8_t* p, size_t n);

}  // namespace tessaline::socksdetail
