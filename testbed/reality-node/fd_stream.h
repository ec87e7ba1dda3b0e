// A connected socket of the node as the engine's Stream, with the bytes the
// node already read from it put back in front.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/stream.h"

namespace realitynode {

class fdStream final : public tessaline::proxy::Stream {
 public:
  explicit fdStream(int fd, std::vector<uint8_t> prefix = {})
      : fd_(fd), prefix_(std::move(prefix)) {}
  ~fdStream() override;
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override;
  void abort() override;

 private:
  int fd_;
  std::vector<uint8_t> prefix_;
  size_t taken_ = 0;
};

// "192.0.2.1:443" or "[2001:db8::1]:443"; numeric only.
std::optional<sockaddr_storage> parseEndpoint(const std::string& text);
// A connected TCP socket, or -1 (after at most limitMs).
int connectTcp(const sockaddr_storage& to, int limitMs = 5000);
// No write waits for the acknowledgement of the last, as a relay wants.
void sendAtOnce(int fd);
bool isLoopback(const sockaddr_storage& a);
uint16_t portOf(const sockaddr_storage& a);

}  // namespace realitynode
