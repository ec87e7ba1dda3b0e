// UDP through the server: each SOCKS association is a session of its own id
// whose messages travel in QUIC datagrams, fragmented to fit and put back
// together on arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/hysteria2/wire.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::hysteria2 {

// What arrived for one session, waiting for its reader.
struct udpInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bytes> packets;
  udpReassembler reassembler;
  bool closed = false;
};

// Routes received datagrams to their sessions by id.
class udpDispatch {
 public:
  // The inbox of a new session and its id.
  std::pair<uint32_t, std::shared_ptr<udpInbox>> add();
  void remove(uint32_t id);
  // Ends every session: their connection is gone.
  void closeAll();
  // One received datagram; malformed ones and those of no session are lost.
  void deliver(std::span<const uint8_t> datagram);

 private:
  std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, std::weak_ptr<udpInbox>> sessions_;
};

inline constexpr size_t maxInboxPackets = 256;

struct udpLink {
  std::function<base::Error(bytes)> send;
  std::function<size_t()> maxDatagram;
};

class udpClientSession final : public Datagrams {
 public:
  udpClientSession(udpLink link, std::shared_ptr<udpDispatch> dispatch, std::string address,
                   std::chrono::milliseconds idle);
  ~udpClientSession() override;
  base::Error send(std::span<const uint8_t> payload) override;
  // Fails once nothing came and nothing went for the idle limit.
  base::Result<size_t> recv(std::span<uint8_t> buf) override;
  void abort() override;

 private:
  udpLink link_;
  std::shared_ptr<udpDispatch> dispatch_;
  std::string address_;
  std::chrono::milliseconds idle_;
  uint32_t id_ = 0;
  std::shared_ptr<udpInbox> inbox_;
  uint16_t nextPacket_ = 0;
  std::chrono::steady_clock::time_point lastActive_;
};

}  // namespace tessaline::proxy::hysteria2
