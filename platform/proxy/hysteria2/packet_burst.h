// QUIC packets written back to back and handed to the socket together: a run
// of one size, the last perhaps shorter, is what one segmented send (UDP
// GSO) carries. The library writes one packet per call; a system call per
// packet costs more than the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tessaline::proxy::hysteria2 {

// What one send of a run did: how many of its packets the socket took, and
// whether it stopped because its buffer was full (then the rest wait).
struct runSent {
  size_t packets = 0;
  bool full = false;
};

// Sends run, packets of segment bytes each but the last. Unless full, the
// run is done with: what the socket refused for other reasons is lost, as
// on the wire.
using runSender = std::function<runSent(std::span<const uint8_t> run, size_t segment)>;

class packetBurst {
 public:
  // Room for maxPackets packets of at most slotSize bytes each.
  packetBurst(size_t slotSize, size_t maxPackets);

  // Where the next packet is written: slotSize() bytes free.
  uint8_t* slot() { return buf_.data() + end_; }
  size_t slotSize() const { return slotSize_; }
  size_t maxPackets() const { return maxPackets_; }

  // Takes the n bytes (n > 0) just written at slot(). True when the run is
  // ready: full, ended by a shorter packet, or followed by a longer one,
  // which waits to open the next run.
  bool add(size_t n);
  // Packets not sent yet, with the one waiting for the next run.
  size_t pending() const { return count_ + (carried_ ? 1 : 0); }

  // Sends the ready run, or with all every packet held, oldest first, until
  // the socket is full. True when that is done; otherwise what the socket
  // did not take is kept and goes first on the next call.
  bool send(const runSender& sender, bool all);

 private:
  bool sendRun(const runSender& sender);
  void startNextRun();

  size_t slotSize_, maxPackets_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;     // the run's first byte not yet sent
  size_t end_ = 0;       // the end of the run and of any carried packet
  size_t segment_ = 0;   // the run's packet size
  size_t count_ = 0;     // packets of the run not yet sent
  bool closed_ = false;  // ended by a shorter packet
  size_t carried_ = 0;   // a longer packet after the run, at end_ - carried_
};

}  // namespace tessaline::proxy::hysteria2
