#include "platform/proxy/hysteria2/packet_burst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace tessaline::proxy::hysteria2 {
namespace {

using packet = std::vector<uint8_t>;

packet makePacket(size_t index, size_t size) {
  packet p(size);
  for (size_t k = 0; k < size; ++k) p[k] = static_cast<uint8_t>(index * 31 + k);
  return p;
}

// A socket that takes, call by call, the number of packets given (all when
// the list runs out), cuts each run as the kernel segments it, and checks
// that every run is one a segmented send can carry.
struct fakeSocket {
  std::deque<size_t> takes;
  size_t maxPackets = 0;
  std::vector<packet> wire;
  size_t calls = 0;

  runSent send(std::span<const uint8_t> run, size_t segment) {
    ++calls;
    EXPECT_GT(segment, 0u);
    size_t packets = (run.size() + segment - 1) / segment;
    EXPECT_LE(packets, maxPackets);
    size_t take = packets;
    if (!takes.empty()) {
      take = std::min(takes.front(), packets);
      takes.pop_front();
    }
    for (size_t k = 0; k < take; ++k) {
      size_t at = k * segment;
      wire.emplace_back(run.begin() + at, run.begin() + std::min(at + segment, run.size()));
    }
    return {take, take < packets};
  }
};

// Writes packets as the QUIC loops do: into the slot, sending each ready
// run, and stopping while the socket is full; then everything held.
void writeAll(packetBurst& b, fakeSocket& sock, const std::vector<packet>& packets) {
  runSender sender = [&](std::span<const uint8_t> run, size_t segment) {
    return sock.send(run, segment);
  };
  for (const packet& p : packets) {
    ASSERT_LE(p.size(), b.slotSize());
    std::memcpy(b.slot(), p.data(), p.size());
    if (b.add(p.size())) {
      while (!b.send(sender, false)) {
      }
    }
  }
  while (!b.send(sender, true)) {
  }
  EXPECT_EQ(b.pending(), 0u);
}

TEST(PacketBurst, EverySequenceOfSizesArrivesWholeAndInOrderInRunsOneSendCarries) {
  struct row {
    std::string name;
    std::vector<size_t> sizes;
    size_t maxPackets;
    size_t sends;  // the fewest calls those sizes allow
  };
  std::vector<size_t> many(10, 1200);
  std::vector<row> rows = {
      {"one size", {1200, 1200, 1200, 1200}, 64, 1},
      {"a shorter packet ends a run", {1200, 1200, 500, 1200, 1200}, 64, 2},
      {"a longer packet opens a run", {60, 1200, 1200, 1200}, 64, 2},
      {"growing sizes", {100, 200, 300}, 64, 3},
      {"shrinking sizes", {300, 200, 100}, 64, 2},
      {"more than a run holds", many, 4, 3},
      {"a longer packet after a full run", {500, 500, 1200, 1200}, 2, 2},
      {"one packet", {777}, 64, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<packet> packets;
    for (size_t k = 0; k < r.sizes.size(); ++k) packets.push_back(makePacket(k, r.sizes[k]));
    packetBurst b(1500, r.maxPackets);
    fakeSocket sock;
    sock.maxPackets = r.maxPackets;
    writeAll(b, sock, packets);
    EXPECT_EQ(sock.wire, packets);
    EXPECT_EQ(sock.calls, r.sends);
  }
}

// A socket whose buffer fills in the middle of a run: what it did not take
// goes next, before any packet written after, and nothing goes twice.
TEST(PacketBurst, WhatAFullSocketRefusedGoesFirstAndOnce) {
  struct row {
    std::string name;
    std::vector<size_t> sizes;
    std::deque<size_t> takes;
  };
  std::vector<row> rows = {
      {"part of a run", {1200, 1200, 1200, 1200, 1200, 1200}, {2, 0, 1}},
      {"nothing, then all", {1200, 1200, 1200}, {0, 0, 0}},
      {"a run ended by a longer packet", {400, 400, 400, 1200, 1200}, {1, 1}},
      {"a run ended by a shorter packet", {1200, 1200, 300, 1200}, {2, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<packet> packets;
    for (size_t k = 0; k < r.sizes.size(); ++k) packets.push_back(makePacket(k, r.sizes[k]));
    packetBurst b(1500, 64);
    fakeSocket sock;
    sock.maxPackets = 64;
    sock.takes = r.takes;
    writeAll(b, sock, packets);
    EXPECT_EQ(sock.wire, packets);
  }
}

// A run held while the socket is full stays whole across calls that make
// no progress, and pending() counts it with the packet waiting behind it.
TEST(PacketBurst, HeldPacketsAreCountedUntilTheSocketTakesThem) {
  packetBurst b(1500, 64);
  fakeSocket sock;
  sock.maxPackets = 64;
  sock.takes = {0, 1};
  runSender sender = [&](std::span<const uint8_t> run, size_t segment) {
    return sock.send(run, segment);
  };
  std::vector<packet> packets = {makePacket(0, 600), makePacket(1, 600), makePacket(2, 1200)};
  for (const packet& p : packets) {
    std::memcpy(b.slot(), p.data(), p.size());
    b.add(p.size());
  }
  EXPECT_EQ(b.pending(), 3u);
  EXPECT_FALSE(b.send(sender, true));
  EXPECT_EQ(b.pending(), 3u);
  EXPECT_FALSE(b.send(sender, true));
  EXPECT_EQ(b.pending(), 2u);
  EXPECT_TRUE(b.send(sender, true));
  EXPECT_EQ(b.pending(), 0u);
  EXPECT_EQ(sock.wire, packets);
}

}  // namespace
}  // namespace tessaline::proxy::hysteria2
