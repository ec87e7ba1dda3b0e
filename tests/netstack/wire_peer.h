// The test as the stack's peer at the packet level: it reads what the stack
// sends and answers with segments of its own choosing.
#pragma once

#include <future>
#include <optional>
#include <vector>

#include "platform/netstack/packet.h"
#include "platform/netstack/stack.h"

namespace netstack::testing {

struct Segment {
  IpPacket ip;
  TcpHeader h;
  Packet bytes;  // the whole packet; ip and h point into it
  size_t len() const { return h.payload.size(); }
};

// The next packet the stack sends, parsed; nothing once 10 s pass (the
// stack is closed then, so a stuck test ends).
std::optional<Segment> nextSegment(Stack& s);
// Write only queues a packet for its shard; a peer played step by step waits
// until every packet handed over so far has been run (false after 10 s).
bool inputSettled(Stack& s);
// Hands p to the stack and waits until it has been run.
void deliver(Stack& s, const Packet& p);

// One connection dialled by the stack and opened by the test's handshake.
struct WirePeer {
  Stack& stack;
  base::ipAddress local, remote;
  uint16_t localPort = 0, remotePort = 80;
  uint32_t stackIss = 0;    // the stack's initial sequence number
  uint32_t rcvNxt = 0;      // next byte expected from the stack
  uint32_t sndNxt = 0;      // next byte the test sends
  int stackShift = 0;       // scale of the windows the stack advertises
  int peerShift = 0;        // scale of the windows the test advertises
  uint32_t stackRight = 0;  // right edge of the window the stack offered
  std::shared_ptr<Conn> conn;
  bool synOfferedSack = false, synOfferedTs = false;
  std::optional<uint32_t> tsVal;  // sent in every segment once agreed

  // Dials remote:80 and answers its SYN with window `window` << shift, and
  // with SACK and timestamps when modern.
  static std::optional<WirePeer> open(Stack& s, const std::string& local, const std::string& remote,
                                      uint32_t isn, uint16_t window, int shift,
                                      bool modern = false);
  // A segment from the test: ACK of rcvNxt unless told otherwise.
  void send(uint8_t flags, uint16_t window, std::span<const uint8_t> data = {},
            std::optional<uint32_t> seq = std::nullopt, std::optional<uint32_t> ack = std::nullopt);
  // The next segment of this connection, skipping others.
  std::optional<Segment> next();
};

}  // namespace netstack::testing
