// The QUIC client's connected UDP socket: runs of packets in one segmented
// send (UDP_SEND_MSG_SIZE), and receives that may hold several datagrams of
// the server coalesced (UDP_RECV_MAX_COALESCED_SIZE). A host without either
// gets one datagram a call, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "platform/proxy/hysteria2/packet_burst.h"
#include "platform/proxy/socket.h"
#include "platform/win/mswsock.h"

namespace tessaline::proxy::hysteria2 {

class datagramSocket {
 public:
  // Takes a connected, non-blocking UDP socket.
  base::Error open(Socket s);
  win::SOCKET get() const { return s_.get(); }

  // Sends run, packets of segment bytes each but the last.
  runSent sendRun(std::span<const uint8_t> run, size_t segment);
  // One datagram alone; a full buffer loses it, which QUIC recovers like loss.
  void sendOne(std::span<const uint8_t> packet);
  // Hands each datagram of the next receive to each, in order. False when
  // nothing waits, or the socket failed.
  bool receive(const std::function<void(std::span<uint8_t>)>& each);

 private:
  runSent sendOneByOne(std::span<const uint8_t> run, size_t segment);

  Socket s_;
  win::LPFN_WSARECVMSG recvMsg_ = nullptr;
  bool segmenting_ = true;
  std::array<uint8_t, 65536> in_{};
};

}  // namespace tessaline::proxy::hysteria2
