// The bridge's loopback socket in batches: one receive takes what the device
// sent in one segmented send, and one send hands the device a run of
// datagrams of one size, as the device's own bind sends and receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/proxy/socket.h"
#include "platform/win/mswsock.h"

namespace tessaline {

// What one receive took: datagrams of one sender, each segment bytes long
// but the last, which may be shorter.
struct localBatch {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(65535);
  size_t size = 0;
  size_t segment = 0;
  win::SOCKADDR_STORAGE from{};

  size_t count() const { return segment == 0 ? 1 : (size + segment - 1) / segment; }
  std::span<const uint8_t> datagram(size_t k) const;
};

// One thread receives and one other sends; neither shares state with the other.
class localDatagrams {
 public:
  // Asks the host to coalesce; a host that will not gives a datagram a receive.
  explicit localDatagrams(win::SOCKET s);

  // Blocks until datagrams come; a shut down socket gives an empty one.
  base::Error receive(localBatch& b);
  // Sends each datagram to to, runs of one size in one segmented send.
  base::Error send(std::span<const std::span<const uint8_t>> datagrams,
                   const win::SOCKADDR_STORAGE& to, win::INT toLen);

 private:
  size_t runLength(std::span<const std::span<const uint8_t>> datagrams) const;
  base::Error sendRun(std::span<const std::span<const uint8_t>> run,
                      const win::SOCKADDR_STORAGE& to, win::INT toLen);

  win::SOCKET s_;
  win::LPFN_WSARECVMSG recvMsg_ = nullptr;
  bool segmenting_ = true;  // the sender's alone
};

}  // namespace tessaline
