/*
 * Encodes protocol values, decodes them back and compares, then feeds the parsers input that is
 * cut short or malformed. A stream parser gives a value with the count of bytes used, asks for
 * more bytes, or reports an error, and the tests keep the last two apart. A datagram's parser just
 * succeeds or fails. The fragment tests send split messages through a reassembler that keeps state
 * between calls.
 */
#include "platform/proxy/hysteria2/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/hex.h"

namespace tessaline::proxy::hysteria2 {
namespace {

TEST(Varint, KnownEncodingsAndShortInput) {
  // The examples of RFC 9000, appendix A.1.
  struct row {
    uint64_t value;
    const char* hex;
  } rows[] = {{37, "25"},
              {15293, "7bbd"},
              {494878333, "9d7f3e7d"},
              {151288809941952652ull, "c2197c5eff14e88c"},
              {tcpRequestId, "4401"},
              {maxVarint, "ffffffffffffffff"}};
  for (const auto& r : rows) {
    bytes out;
    appendVarint(out, r.value);
    EXPECT_EQ(base::hexEncode(out), r.hex) << r.value;
    auto back = readVarint(out);
    ASSERT_TRUE(back.value) << r.hex;
    EXPECT_EQ(*back.value, r.value);
    EXPECT_EQ(back.used, out.size());
    // Losing the last byte must read as a call for more, not an error; for the one-byte 25 that
    // leaves empty input.
    EXPECT_TRUE(readVarint(std::span(out).first(out.size() - 1)).needMore()) << r.hex;
  }
}

TEST(TCPRequest, ParsesOnlyWhenWholeAndRefusesWhatIsNotOne) {
  std::vector<uint8_t> padding(300, 'p');
  bytes wire = encodeTCPRequest({"example.test:443"}, padding);
  wire.push_back(0xAA);  // payload after the request stays unread
  // wire ends in one extra byte, so n stops one byte short of the whole request.
  for (size_t n = 0; n + 1 < wire.size(); ++n)
    ASSERT_TRUE(parseTCPRequest(std::span(wire).first(n)).needMore()) << n;
  auto r = parseTCPRequest(wire);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->address, "example.test:443");
  EXPECT_EQ(r.used, wire.size() - 1);

  bytes other;
  appendVarint(other, 0x402);
  // 0x402 is one above tcpRequestId (0x401); a wrong id is an error at once, though nothing
  // follows it.
  EXPECT_TRUE(parseTCPRequest(other).err);

  // An oversized length is refused before its bytes are awaited.
  bytes huge;
  appendVarint(huge, tcpRequestId);
  appendVarint(huge, maxAddressLength + 1);
  EXPECT_TRUE(parseTCPRequest(huge).err);
  bytes hugePadding = encodeTCPRequest({"a:1"}, {});
  // Without padding the request ends in a one-byte zero length; an oversized padding length takes
  // its place.
  hugePadding.pop_back();
  appendVarint(hugePadding, maxPaddingLength + 1);
  EXPECT_TRUE(parseTCPRequest(hugePadding).err);
}

TEST(TCPResponse, StatusMessageAndPadding) {
  for (const tcpResponse& want : {tcpResponse{0, ""}, tcpResponse{1, "connection refused"}}) {
    bytes wire = encodeTCPResponse(want, std::vector<uint8_t>(17, 0));
    for (size_t n = 0; n < wire.size(); ++n)
      ASSERT_TRUE(parseTCPResponse(std::span(wire).first(n)).needMore()) << n;
    auto r = parseTCPResponse(wire);
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->status, want.status);
    EXPECT_EQ(r.value->message, want.message);
    EXPECT_EQ(r.used, wire.size());
  }
}

TEST(UDPMessage, RoundTripAndMalformedHeaders) {
  udpMessage m{0xdeadbeef, 0x1234, 0, 1, "10.0.0.53:53", {1, 2, 3}};
  bytes wire = encodeUDPMessage(m);
  // Big-endian session id and packet id, then one byte each for fragment id 0 and fragment count
  // 1.
  EXPECT_EQ(base::hexEncode(std::span(wire).first(8)), "deadbeef12340001");
  auto back = parseUDPMessage(wire);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, m.payload);
  EXPECT_EQ(back->sessionId, m.sessionId);
  EXPECT_EQ(back->packetId, m.packetId);

  struct row {
    const char* what;
    bytes wire;
  } bad[] = {
      {"short header", bytes(7, 0)},
      {"zero fragments", {0, 0, 0, 1, 0, 1, 0, 0, 0}},
      {"id past count", {0, 0, 0, 1, 0, 1, 2, 2, 0}},
      {"cut address", {0, 0, 0, 1, 0, 1, 0, 1, 5, 'a'}},
  };
  // Fragment ids count from 0, so id 2 of 2 is out of range; the cut address announces 5 bytes and
  // brings 1.
  for (const auto& b : bad) EXPECT_FALSE(parseUDPMessage(b.wire).ok()) << b.what;
  // An empty payload is a datagram like any other.
  EXPECT_TRUE(parseUDPMessage(encodeUDPMessage({1, 1, 0, 1, "a:1", {}})).ok());
}

TEST(UDPFragments, SplitToFitAndReassembleInAnyOrder) {
  udpMessage m{7, 9, 0, 1, "198.51.100.7:4433", {}};
  m.payload.resize(5000);
  for (size_t i = 0; i < m.payload.size(); ++i) m.payload[i] = static_cast<uint8_t>(i * 31);
  const size_t maxDatagram = 1200;
  auto parts = fragmentUDPMessage(m, maxDatagram);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  // The header takes 8 bytes, the address length 1 and the address 17, which leaves 1174 of 1200
  // for payload. Four fragments hold at most 4696 of the 5000 bytes, so a fifth is needed.
  ASSERT_EQ(parts->size(), 5u);
  for (const auto& p : *parts) EXPECT_LE(encodeUDPMessage(p).size(), maxDatagram);

  std::mt19937 rng(1);
  std::shuffle(parts->begin(), parts->end(), rng);
  udpReassembler r;
  std::optional<udpMessage> whole;
  for (size_t i = 0; i < parts->size(); ++i) {
    // Every fragment passes the wire on its way.
    auto f = parseUDPMessage(encodeUDPMessage((*parts)[i]));
    ASSERT_TRUE(f.ok());
    whole = r.add(*f);
    if (i + 1 < parts->size()) {
      EXPECT_FALSE(whole) << i;
      if (i == 0) {
        EXPECT_FALSE(r.add(*f)) << "a duplicate completes nothing";
      }
    }
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, m.payload);
  EXPECT_EQ(whole->address, m.address);
  EXPECT_EQ(r.pending(), 0u);

  // One that fits goes whole; what can't fit is refused.
  EXPECT_EQ(fragmentUDPMessage({1, 1, 0, 1, "a:1", bytes(100)}, maxDatagram)->size(), 1u);
  // The header alone takes 26 bytes, so 20 leave no room for payload.
  EXPECT_FALSE(fragmentUDPMessage(m, 20).ok());
  udpMessage big = m;
  // At 1000 payload bytes a fragment this needs 256 fragments, one more than the one-byte count
  // can express.
  big.payload.resize(255 * 1000 + 1);
  EXPECT_FALSE(fragmentUDPMessage(big, 1000 + udpHeaderLength(big)).ok());
}

TEST(UDPFragments, IncompletePacketsAreBounded) {
  udpReassembler r(4);
  // Each packet gets fragment 0 of 2 and stays incomplete; with room for 4, ids 6 to 9 remain.
  for (uint16_t id = 0; id < 10; ++id) EXPECT_FALSE(r.add({1, id, 0, 2, "a:1", {1}}));
  EXPECT_EQ(r.pending(), 4u);
  // The oldest went first: packet 9 still completes, packet 0 starts over.
  EXPECT_TRUE(r.add({1, 9, 1, 2, "", {2}}));
  // Had the first half of packet 0 been kept, this second half would complete it.
  EXPECT_FALSE(r.add({1, 0, 1, 2, "", {2}}));
  // Fragments that disagree on the count start the packet over.
  EXPECT_FALSE(r.add({1, 0, 0, 3, "a:1", {1}}));
  EXPECT_FALSE(r.add({1, 0, 1, 3, "", {2}}));
  EXPECT_TRUE(r.add({1, 0, 2, 3, "", {3}}));
}

}  // namespace
}  // namespace tessaline::proxy::hysteria2
