// Sockets of the engine, through the Winsock face: an owning handle, the
// address conversions, and a stream over a connected socket. A socket tied
// to a context is shut down when the context ends, which wakes every wait
// on it, so closing an instance reaches blocked threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_address.h"
#include "platform/proxy/stream.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"

namespace tessaline::proxy {

struct Endpoint {
  base::ipAddress ip;
  uint16_t port = 0;
  std::string String() const;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(win::SOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { reset(); }

  win::SOCKET get() const { return s_; }
  bool valid() const { return s_ != win::INVALID_SOCKET; }
  win::SOCKET release();
  void reset();
  // Wakes every thread waiting on the socket; the handle stays open.
  void shutdown() const;

 private:
  win::SOCKET s_ = win::INVALID_SOCKET;
};

// The last Winsock error of this thread as an error value, under what.
base::Error socketError(std::string_view what);

win::SOCKADDR_STORAGE toSockaddr(const Endpoint& e, win::INT& len);
std::optional<Endpoint> fromSockaddr(const win::SOCKADDR_STORAGE& ss);
std::optional<Endpoint> localEndpoint(win::SOCKET s);
std::optional<Endpoint> peerEndpoint(win::SOCKET s);

// A relay passes on what it read at once: a short write (a frame with an
// acknowledgement in it) must not wait for the peer to acknowledge the last
// one. A refusal only costs latency.
void sendAtOnce(win::SOCKET s);

base::Error setBlocking(win::SOCKET s, bool blocking);

base::Result<Socket> listenTcp(const Endpoint& at);
base::Result<Socket> openUdp(const Endpoint& at);
// A UDP socket on loopback connected to itself: what is sent on it comes back
// to it, to wake a poll or to hand datagrams to its reader.
base::Result<Socket> openUdpToItself();
// Sends through the interface alone (IP_UNICAST_IF); 0 leaves it unbound.
base::Error bindToInterface(win::SOCKET s, bool ipv6, uint32_t ifIndex);
// Connects within ctx: a context that ends first (deadline or cancel) gives
// its error.
base::Result<Socket> connectTcp(const Endpoint& to, uint32_t ifIndex, const base::ContextPtr& ctx);

// The interface index of an interface alias; an error when there is none.
base::Result<uint32_t> interfaceIndex(const std::string& alias);

class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override;
  void abort() override;
  win::SOCKET socket() const { return s_.get(); }

 private:
  Socket s_;
};

// Aborts s when ctx ends, until the returned handle is dropped.
std::shared_ptr<void> abortOnDone(const base::ContextPtr& ctx, Stream& s);
std::shared_ptr<void> abortOnDone(const base::ContextPtr& ctx, Datagrams& d);

// Reads exactly buf.size() bytes; an early end of the stream is an error.
base::Error readFull(Stream& s, std::span<uint8_t> buf);

}  // namespace tessaline::proxy
