#include "testbed/reality-node/hello_scan.h"

namespace realitynode {
namespace {

constexpr uint8_t handshakeRecord = 22;
constexpr uint8_t clientHelloType = 1;
constexpr size_t recordHeader = 5;
constexpr size_t maxRecordBody = 1 << 14;

}  // namespace

helloScan scanClientHello(std::span<const uint8_t> received) {
  std::vector<uint8_t> handshake;
  size_t at = 0;
  while (at + recordHeader <= received.size()) {
    const uint8_t* h = received.data() + at;
    const size_t length = size_t(h[3]) << 8 | h[4];
    if (h[0] != handshakeRecord || h[1] != 3 || length == 0 || length > maxRecordBody)
      return {scanState::notHello, {}};
    if (at + recordHeader + length > received.size()) break;
    handshake.insert(handshake.end(), h + recordHeader, h + recordHeader + length);
    at += recordHeader + length;
    if (handshake[0] != clientHelloType) return {scanState::notHello, {}};
    if (handshake.size() >= 4) {
      const size_t body = size_t(handshake[1]) << 16 | size_t(handshake[2]) << 8 | handshake[3];
      if (body + 4 > maxHelloMessage) return {scanState::notHello, {}};
      if (handshake.size() >= body + 4) {
        handshake.resize(body + 4);
        return {scanState::complete, std::move(handshake)};
      }
    }
  }
  // A record header that already shows it is not a hello need not wait.
  if (at < received.size() && received[at] != handshakeRecord) return {scanState::notHello, {}};
  return {scanState::needMore, {}};
}

}  // namespace realitynode
