// One QUIC connection to a Hysteria 2 server: TLS 1.3 with the certificate
// pin, authentication over HTTP/3, then raw bidirectional streams and
// datagrams. A thread of its own runs the connection; every call into the
// QUIC and HTTP/3 libraries happens under the connection's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::hysteria2 {

struct quicOptions {
  Endpoint server;
  std::string serverName;  // SNI; empty sends none
  std::string pin;         // as parsePin returns it
  std::string auth;
  std::optional<std::string> salamanderPassword;
  std::chrono::milliseconds keepAlive{10000};  // 0: none
  std::chrono::milliseconds idleTimeout{60000};
  // Runs once when the connection ends, under its lock on whichever thread
  // ended it: short, and no calls back into the connection.
  std::function<void()> onClosed;
};

class quicClient {
 public:
  struct impl;
  using datagramHandler = std::function<void(std::span<const uint8_t>)>;

  // Handshake and authentication, within ctx. Received datagrams go to
  // onDatagram on the connection's thread: it must be short and must not
  // call back into the connection.
  static base::Result<std::shared_ptr<quicClient>> connect(const quicOptions& o,
                                                           datagramHandler onDatagram,
                                                           const base::ContextPtr& ctx);
  // The handshake and the answer to authentication, whatever it said: the
  // verdict is authError(). connect() is start() refusing a failed answer.
  static base::Result<std::shared_ptr<quicClient>> start(const quicOptions& o,
                                                         datagramHandler onDatagram,
                                                         const base::ContextPtr& ctx);
  base::Error authError() const;

  explicit quicClient(std::unique_ptr<impl> i);
  ~quicClient();
  quicClient(const quicClient&) = delete;
  quicClient& operator=(const quicClient&) = delete;

  // False once the connection died or was closed.
  bool alive() const;
  // Why it died; nil while alive.
  base::Error error() const;
  // The server accepts UDP messages.
  bool udpAllowed() const;

  // A new bidirectional stream beside HTTP/3, within ctx.
  base::Result<std::unique_ptr<Stream>> openStream(const base::ContextPtr& ctx);
  // Queues one datagram of at most maxDatagram() bytes; lost like UDP.
  base::Error sendDatagram(std::vector<uint8_t> d);
  size_t maxDatagram() const;

  void close();

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tessaline::proxy::hysteria2
