// A UDP socket connected to one destination, as a datagram session.
#pragma once

#include "platform/proxy/socket.h"

namespace tessaline::proxy {

class UdpSession final : public Datagrams {
 public:
  explicit UdpSession(Socket s) : s_(std::move(s)) {}
  base::Error send(std::span<const uint8_t> payload) override;
  base::Result<size_t> recv(std::span<uint8_t> buf) override;
  void abort() override { s_.shutdown(); }
  win::SOCKET pollable() override;

 private:
  Socket s_;
};

// A UDP socket bound to the interface (0: any) and connected to `to`.
base::Result<std::unique_ptr<Datagrams>> connectUdp(const Endpoint& to, uint32_t ifIndex);

}  // namespace tessaline::proxy
