// The REALITY UDP bridge client: the WireGuard device's datagrams carried
// as 2-byte length frames through one VLESS connection, made through an
// in-process engine's loopback SOCKS inbound, to the bridge port on the
// server's own loopback address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/socket.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

// Where the bridge's local ends listen.
inline const base::ipAddress kBridgeLoopback = base::ipAddress::v4(127, 0, 0, 1);

struct realityBridgeSettings {
  std::string server;  // "host:port", "[v6]:port"
  std::string userID;
  std::string publicKey;
  std::string shortID;
  std::string serverName;
  int64_t bridgePort = 0;
  std::string interfaceAlias;  // empty: the engine's socket is not bound
};

// Reaching the bridge port: each attempt (connect and handshake through the
// engine) is bounded, and so is the whole dial, so that a server that never
// answers cannot hold the sweep for 20 engine dials.
struct bridgeDialLimits {
  int attempts = 20;
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds attempt{2000};
  std::chrono::milliseconds total{10000};
};

struct realityBridgeOptions {
  bridgeDialLimits dial;
  // Told once per relay loop as it ends ("local" or "stream"), with what
  // ended it; the loops report nothing else. Test tooling.
  std::function<void(std::string_view loop, const base::Error& cause)> loopEnded;
  // Told of each datagram from a local socket other than the device's,
  // dropped. Test tooling.
  std::function<void(const proxy::Endpoint& from)> dropped;
};

// The engine document: a SOCKS inbound without UDP on 127.0.0.1:socksPort
// and one VLESS outbound with REALITY and Vision to the server.
nlohmann::json buildClientConfig(const std::string& serverHost, int64_t serverPort, int socksPort,
                                 const realityBridgeSettings& settings);
// Encoded, loaded and created, not started.
base::Result<std::unique_ptr<proxy::Instance>> buildInstance(const nlohmann::json& document);
// A port free on 127.0.0.1 for both TCP and UDP when it is returned.
base::Result<int> freeLoopbackPort();
// A blocking connection to 127.0.0.1:bridgePort on the server's side.
base::Result<proxy::Socket> dialBridge(int64_t bridgePort, int socksPort,
                                       const bridgeDialLimits& limits);

// What a tunnel drives of a bridge client.
struct realityBridge : datagramRelay {
  // device: the device's bound socket as the bridge sees it, the only
  // sender served.
  virtual void Start(const proxy::Endpoint& device) = 0;
  virtual std::string LocalAddr() const = 0;
};
using realityBridgePtr = std::shared_ptr<realityBridge>;

class realityBridgeClient final : public realityBridge {
 public:
  // On success the engine runs and the bridge connection is open; nothing
  // is relayed before Start. A failure leaves nothing running.
  static base::Result<std::shared_ptr<realityBridgeClient>> NewClient(
      const realityBridgeSettings& settings, const realityBridgeOptions& options = {});
  ~realityBridgeClient() override;
  realityBridgeClient(const realityBridgeClient&) = delete;
  realityBridgeClient& operator=(const realityBridgeClient&) = delete;

  // Starts the two relay loops once, serving only device.
  void Start(const proxy::Endpoint& device) override;
  // "127.0.0.1:port", the device's peer endpoint.
  std::string LocalAddr() const override;
  // Ends the loops, closes the connection and the socket (their errors
  // ignored), then the engine, whose error is the result. Later calls
  // return the first result.
  base::Error Close() override;
  relayCounts carried() const override;

 private:
  realityBridgeClient(std::unique_ptr<proxy::Instance> inst, proxy::Socket listen,
                      proxy::Socket stream, realityBridgeOptions options);
  void localLoop();
  void streamLoop();
  void ended(std::string_view loop, const base::Error& cause);
  void dropForeign(const proxy::Endpoint& from);

  std::unique_ptr<proxy::Instance> inst_;
  proxy::Socket listen_;
  proxy::SocketStream stream_;
  uint16_t localPort_ = 0;
  realityBridgeOptions options_;
  // The device's bind, set before the loops start and never after: a local
  // process that sends first must not take the server's datagrams.
  proxy::Endpoint device_;
  std::atomic<uint64_t> toServer_{0}, toDevice_{0}, foreign_{0};
  std::atomic<bool> closing_{false};
  std::once_flag started_, closed_;
  std::thread local_, streamReader_;
  base::Error closeErr_;
};
using realityBridgeClientPtr = std::shared_ptr<realityBridgeClient>;

}  // namespace tessaline
