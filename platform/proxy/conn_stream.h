// The network stack's forwarded connections as the engine's streams and
// datagram sessions.
#pragma once

#include <memory>

#include "platform/netstack/conn.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy {

// Shares ownership of the connection, so it stays alive as long as this stream does, even after
// other holders let go.
class ConnStream final : public Stream {
 public:
  explicit ConnStream(std::shared_ptr<netstack::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override;
  void abort() override;

 private:
  std::shared_ptr<netstack::Conn> c_;
};

// Unlike ConnStream it has no half-close. Each send is one Write and each recv one Read, so
// message boundaries are those the connection keeps.
class ConnDatagrams final : public Datagrams {
 public:
  explicit ConnDatagrams(std::shared_ptr<netstack::Conn> c) : c_(std::move(c)) {}
  base::Error send(std::span<const uint8_t> payload) override;
  base::Result<size_t> recv(std::span<uint8_t> buf) override;
  void abort() override;

 private:
  std::shared_ptr<netstack::Conn> c_;
};

}  // namespace tessaline::proxy
