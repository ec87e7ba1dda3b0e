#include "testbed/reality-node/bridge.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "testbed/reality-node/node.h"
#include "vpn/core/pkg/reality/frame.h"

namespace realitynode {
namespace {

namespace frames = tessaline::reality;

class socketWriter final : public frames::byteWriter {
 public:
  explicit socketWriter(int fd) : fd_(fd) {}
  base::Error write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::newError("bridge: send failed");
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

class socketReader final : public frames::byteReader {
 public:
  explicit socketReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::newError("bridge: recv failed");
    }
  }

 private:
  int fd_;
};

}  // namespace

void serveBridge(int fd, const sockaddr_storage& wireguard) {
  const int udp = ::socket(wireguard.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const socklen_t len =
      wireguard.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (udp < 0 || ::connect(udp, reinterpret_cast<const sockaddr*>(&wireguard), len) != 0) {
    if (udp >= 0) ::close(udp);
    ::close(fd);
    return report("bridge: cannot open the WireGuard socket");
  }
  report("bridge: connected");
  // Answers back as frames until the connection or the socket ends.
  std::atomic<bool> ending = false;
  std::thread down([fd, udp, &ending] {
    socketWriter out(fd);
    std::vector<uint8_t> buf(65535);
    for (;;) {
      ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      // Port unreachable from a peer not up yet is no reason to end.
      if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
      if (n < 0 || ending) break;
      if (frames::writeFrame(out, {buf.data(), static_cast<size_t>(n)})) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  socketReader in(fd);
  std::vector<uint8_t> buf(frames::maxFrameLength);
  for (;;) {
    auto n = frames::readFrame(in, buf);
    if (!n) break;
    ::send(udp, buf.data(), *n, 0);
  }
  // A shut down UDP socket wakes its reader (with an empty read).
  ending = true;
  ::shutdown(udp, SHUT_RDWR);
  down.join();
  ::close(udp);
  ::close(fd);
  report("bridge: closed");
}

}  // namespace realitynode
