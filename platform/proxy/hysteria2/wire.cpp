/*
 * Encodes and parses the framing. The stream parsers look at a prefix and keep nothing between
 * calls: a value comes with the bytes used, an error ends the stream's use, and neither means call
 * again with more input. A UDP datagram arrives whole, so there a cut field is an error instead.
 * fragmentUDPMessage and udpReassembler are each other's inverse, tied by session id, packet id
 * and fragment numbers.
 */
#include "platform/proxy/hysteria2/wire.h"

#include <algorithm>

#include "base/format.h"

namespace tessaline::proxy::hysteria2 {
namespace {

// A varint-prefixed field; the length is checked against limit before the
// field's bytes are awaited, so a peer can't make us buffer without bound.
parsed<std::string> readField(std::span<const uint8_t> in, size_t limit, const char* what) {
  auto n = readVarint(in);
  if (!n.value) return {std::nullopt, 0, n.err};
  if (*n.value > limit)
    return {std::nullopt, 0, base::errorf("hysteria2: %s of %d bytes is too long", what, *n.value)};
  // end counts the prefix as well: for 03 61 62 63, used is 1 and end is 4, giving "abc". The
  // limit check above keeps the cast and the sum from overflowing.
  size_t end = n.used + static_cast<size_t>(*n.value);
  if (in.size() < end) return {};
  return {std::string(in.begin() + static_cast<long>(n.used), in.begin() + static_cast<long>(end)),
          end,
          {}};
}

void appendField(bytes& out, std::span<const uint8_t> field) {
  appendVarint(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void appendBE(bytes& out, uint64_t v, int n) {
  // Pushes the low n bytes, highest first: 0x1234 with n = 2 gives 12 34. Bits above them are
  // dropped.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

size_t varintLength(uint64_t value) {
  // The top two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the
  // value.
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  return 8;
}

void appendVarint(bytes& out, uint64_t value) {
  size_t n = varintLength(value);
  uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  // The length code goes into the top two bits of the n bytes. For 300, n is 2 and the code 1, so
  // 0x012c | 0x4000 = 0x412c. The value must not exceed maxVarint, or its own high bits would mix
  // with the code.
  uint64_t v = value | (prefix << (8 * n - 2));
  appendBE(out, v, static_cast<int>(n));
}

parsed<uint64_t> readVarint(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  // The code is the power of two of the length: 0x41 >> 6 is 1, so 2 bytes. The low six bits then
  // start the value: 41 2c gives (1 << 8) | 0x2c = 300. Longer forms than needed are accepted.
  size_t n = size_t{1} << (in[0] >> 6);
  if (in.size() < n) return {};
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return {v, n, {}};
}

bytes encodeTCPRequest(const tcpRequest& request, std::span<const uint8_t> padding) {
  bytes out;
  appendVarint(out, tcpRequestId);
  appendField(out, textBytes(request.address));
  appendField(out, padding);
  return out;
}

parsed<tcpRequest> parseTCPRequest(std::span<const uint8_t> in) {
  auto id = readVarint(in);
  if (!id.value) return {};
  if (*id.value != tcpRequestId)
    return {std::nullopt, 0,
            base::errorf("hysteria2: stream opens with %#x, not a TCP request", *id.value)};
  size_t at = id.used;
  auto address = readField(in.subspan(at), maxAddressLength, "address");
  // err is empty when the field is merely incomplete, so this one return passes on both a failure
  // and a need for more input.
  if (!address.value) return {std::nullopt, 0, address.err};
  at += address.used;
  auto padding = readField(in.subspan(at), maxPaddingLength, "padding");
  if (!padding.value) return {std::nullopt, 0, padding.err};
  // The padding's content is dropped, but its length counts in used, so the caller's next byte is
  // the one behind the request.
  return {tcpRequest{std::move(*address.value)}, at + padding.used, {}};
}

bytes encodeTCPResponse(const tcpResponse& response, std::span<const uint8_t> padding) {
  // The status is one raw byte, not a varint, which is why parseTCPResponse starts its fields at
  // offset 1.
  bytes out{response.status};
  appendField(out, textBytes(response.message));
  appendField(out, padding);
  return out;
}

parsed<tcpResponse> parseTCPResponse(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  size_t at = 1;
  auto message = readField(in.subspan(at), maxMessageLength, "message");
  if (!message.value) return {std::nullopt, 0, message.err};
  at += message.used;
  auto padding = readField(in.subspan(at), maxPaddingLength, "padding");
  if (!padding.value) return {std::nullopt, 0, padding.err};
  return {tcpResponse{in[0], std::move(*message.value)}, at + padding.used, {}};
}

size_t udpHeaderLength(const udpMessage& m) {
  // Session id, packet id, fragment id and fragment count, then the address with its length
  // prefix. It must match what encodeUDPMessage writes, since fragmentUDPMessage sizes fragments
  // by it.
  return 4 + 2 + 1 + 1 + varintLength(m.address.size()) + m.address.size();
}

bytes encodeUDPMessage(const udpMessage& m) {
  bytes out;
  out.reserve(udpHeaderLength(m) + m.payload.size());
  appendBE(out, m.sessionId, 4);
  appendBE(out, m.packetId, 2);
  out.push_back(m.fragmentId);
  out.push_back(m.fragmentCount);
  appendField(out, textBytes(m.address));
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

base::Result<udpMessage> parseUDPMessage(std::span<const uint8_t> d) {
  // Covers the fixed fields, so the reads of d[0] to d[7] below stay in bounds.
  if (d.size() < 8) return base::newError("hysteria2: UDP message shorter than its header");
  udpMessage m;
  m.sessionId = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  m.packetId = static_cast<uint16_t>((d[4] << 8) | d[5]);
  m.fragmentId = d[6];
  m.fragmentCount = d[7];
  // udpReassembler uses fragmentId as an index into fragmentCount slots and relies on this check.
  if (m.fragmentCount == 0 || m.fragmentId >= m.fragmentCount)
    return base::errorf("hysteria2: UDP fragment %d of %d", m.fragmentId, m.fragmentCount);
  auto address = readField(d.subspan(8), maxAddressLength, "address");
  if (address.err) return address.err;
  if (!address.value) return base::newError("hysteria2: UDP message cut inside its address");
  m.address = std::move(*address.value);
  // The payload has no length of its own: it is whatever follows the address, possibly nothing.
  auto rest = d.subspan(8 + address.used);
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

base::Result<std::vector<udpMessage>> fragmentUDPMessage(const udpMessage& message,
                                                         size_t maxDatagram) {
  size_t header = udpHeaderLength(message);
  // Also lets through an empty payload whose header fills the datagram exactly. Past this point
  // the payload is larger than the room, so there are at least two fragments.
  if (header + message.payload.size() <= maxDatagram) return std::vector<udpMessage>{message};
  if (header >= maxDatagram)
    return base::errorf("hysteria2: a UDP header of %d bytes leaves no room in a %d-byte datagram",
                        header, maxDatagram);
  size_t room = maxDatagram - header;
  // Rounds up. With maxDatagram 1200 and address "example.com:53" the header is 8 + 1 + 14 = 23
  // and the room 1177, so 3000 bytes need 3 fragments of 1177, 1177 and 646.
  size_t count = (message.payload.size() + room - 1) / room;
  if (count > 255)
    return base::errorf("hysteria2: a UDP payload of %d bytes needs %d fragments (at most 255)",
                        message.payload.size(), count);
  std::vector<udpMessage> out;
  for (size_t i = 0; i < count; ++i) {
    // The copy keeps the address and ids in each fragment, so all have the header size computed
    // above.
    udpMessage f = message;
    f.fragmentId = static_cast<uint8_t>(i);
    f.fragmentCount = static_cast<uint8_t>(count);
    size_t from = i * room;
    size_t to = std::min(message.payload.size(), from + room);
    f.payload.assign(message.payload.begin() + static_cast<long>(from),
                     message.payload.begin() + static_cast<long>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<udpMessage> udpReassembler::add(udpMessage f) {
  if (f.fragmentCount <= 1) return f;
  // Packet ids are counted per session, so the session id is part of the key.
  auto key = std::make_pair(f.sessionId, f.packetId);
  auto it = packets_.find(key);
  if (it != packets_.end() && it->second.count != f.fragmentCount) {
    packets_.erase(it);  // a new packet reusing the id, or a confused peer
    it = packets_.end();
  }
  if (it == packets_.end()) {
    if (packets_.size() >= maxPackets_) {
      // order is given when a packet's first fragment arrives and not renewed by later ones, so
      // the packet begun earliest goes, even if it is still receiving.
      auto oldest = std::min_element(packets_.begin(), packets_.end(), [](auto& a, auto& b) {
        return a.second.order < b.second.order;
      });
      packets_.erase(oldest);
    }
    partial p;
    p.count = f.fragmentCount;
    p.order = next_++;
    p.parts.resize(f.fragmentCount);
    it = packets_.emplace(key, std::move(p)).first;
  }
  partial& p = it->second;
  auto& slot = p.parts[f.fragmentId];
  // A repeated fragment replaces the payload but is counted once. Otherwise have could reach count
  // with a slot still empty, and the joining loop would dereference it.
  if (!slot) ++p.have;
  slot = std::move(f.payload);
  // Fragments may come in any order; the address is taken from the first one by number, not by
  // arrival.
  if (f.fragmentId == 0) p.address = f.address;
  if (p.have < p.count) return std::nullopt;
  udpMessage whole;
  whole.sessionId = f.sessionId;
  whole.packetId = f.packetId;
  whole.address = std::move(p.address);
  // Slots are in fragment order, so the payload comes out right however the fragments arrived.
  for (auto& part : p.parts) whole.payload.insert(whole.payload.end(), part->begin(), part->end());
  // p refers into this entry, so it is erased only after its parts are copied out.
  packets_.erase(it);
  return whole;
}

}  // namespace tessaline::proxy::hysteria2
