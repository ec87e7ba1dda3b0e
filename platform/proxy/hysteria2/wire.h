// The Hysteria 2 framing inside QUIC: variable-length integers, the TCP
// request and answer that open a proxied stream, and the UDP message carried
// in QUIC datagrams with its fragmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaline::proxy::hysteria2 {

using bytes = std::vector<uint8_t>;

inline constexpr uint64_t tcpRequestId = 0x401;
inline constexpr uint64_t maxVarint = (uint64_t{1} << 62) - 1;
// Limits the parsers hold a peer to.
inline constexpr size_t maxAddressLength = 2048;
inline constexpr size_t maxMessageLength = 2048;
inline constexpr size_t maxPaddingLength = 4096;

// QUIC variable-length integers (RFC 9000, 16), shortest form.
void appendVarint(bytes& out, uint64_t value);
size_t varintLength(uint64_t value);

// What a parse of a stream prefix found: done with the bytes it used, or
// more input needed, or a protocol error.
template <class T>
struct parsed {
  std::optional<T> value;
  size_t used = 0;
  base::Error err;
  bool needMore() const { return !value && !err; }
};

parsed<uint64_t> readVarint(std::span<const uint8_t> in);

struct tcpRequest {
  std::string address;  // "host:port"
};
bytes encodeTCPRequest(const tcpRequest& request, std::span<const uint8_t> padding);
parsed<tcpRequest> parseTCPRequest(std::span<const uint8_t> in);

struct tcpResponse {
  uint8_t status = 0;  // 0: the server holds the connection
  std::string message;
};
bytes encodeTCPResponse(const tcpResponse& response, std::span<const uint8_t> padding);
parsed<tcpResponse> parseTCPResponse(std::span<const uint8_t> in);

struct udpMessage {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;
  uint8_t fragmentId = 0;
  uint8_t fragmentCount = 1;
  std::string address;  // "host:port"
  bytes payload;
};
bytes encodeUDPMessage(const udpMessage& message);
base::Result<udpMessage> parseUDPMessage(std::span<const uint8_t> datagram);
size_t udpHeaderLength(const udpMessage& message);

// Splits a message whose encoding exceeds maxDatagram into fragments sharing
// its packet id; one that fits goes as it is. Fails when even an empty
// payload would not fit or more than 255 fragments are needed.
base::Result<std::vector<udpMessage>> fragmentUDPMessage(const udpMessage& message,
                                                         size_t maxDatagram);

// Puts fragmented messages back together. Memory is bounded: at most
// maxPackets incomplete packets per session are kept, the oldest dropped
// first, and a packet whose fragments disagree is dropped.
class udpReassembler {
 public:
  explicit udpReassembler(size_t maxPackets = 64) : maxPackets_(maxPackets) {}
  // The whole message once its last fragment arrived.
  std::optional<udpMessage> add(udpMessage fragment);
  size_t pending() const { return packets_.size(); }

 private:
  struct partial {
    uint8_t count = 0;
    uint8_t have = 0;
    uint64_t order = 0;
    std::string address;
    std::vector<std::optional<bytes>> parts;
  };
  size_t maxPackets_;
  uint64_t next_ = 0;
  std::map<std::pair<uint32_t, uint16_t>, partial> packets_;
};

}  // namespace tessaline::proxy::hysteria2
