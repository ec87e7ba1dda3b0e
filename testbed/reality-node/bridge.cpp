#include "testbed/reality-node/bridge.h"

#include <netinet/in.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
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

// What one receive of the WireGuard socket took: every datagram waiting, up
// to the batch, after blocking for the first.
class datagramBatch {
 public:
  static constexpr size_t kBatch = 32;
  datagramBatch() : bytes_(kBatch * frames::maxFrameLength) {
    for (size_t k = 0; k < kBatch; k++) {
      iov_[k] = {bytes_.data() + k * frames::maxFrameLength, frames::maxFrameLength};
      msgs_[k] = {};
      msgs_[k].msg_hdr.msg_iov = &iov_[k];
      msgs_[k].msg_hdr.msg_iovlen = 1;
    }
  }
  int receive(int udp) { return ::recvmmsg(udp, msgs_, kBatch, MSG_WAITFORONE, nullptr); }
  std::span<const uint8_t> datagram(int k) const {
    return {static_cast<const uint8_t*>(iov_[k].iov_base), msgs_[k].msg_len};
  }

 private:
  std::vector<uint8_t> bytes_;
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch];
};

// Sends the datagrams on the connected socket, as many a call as it takes;
// one the socket refuses is dropped, as a send of its own would drop it.
void sendBatch(int udp, std::span<const std::span<const uint8_t>> datagrams) {
  constexpr size_t kMax = 64;
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  while (!datagrams.empty()) {
    const size_t n = std::min(kMax, datagrams.size());
    for (size_t k = 0; k < n; k++) {
      iov[k] = {const_cast<uint8_t*>(datagrams[k].data()), datagrams[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(udp, msgs, static_cast<unsigned>(n), 0);
    if (sent < 0 && errno == EINTR) continue;
    datagrams = datagrams.subspan(sent > 0 ? static_cast<size_t>(sent) : 1);
  }
}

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
  // Room for the bursts of the WireGuard endpoint while the relay waits
  // for its turn; a refusal only costs throughput.
  const int room = 8 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  ::setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  report("bridge: connected");
  // Answers back as frames until the connection or the socket ends, all
  // that one receive took in one send.
  std::atomic<bool> ending = false;
  std::thread down([fd, udp, &ending] {
    socketWriter out(fd);
    datagramBatch batch;
    std::vector<uint8_t> wire;
    for (;;) {
      const int n = batch.receive(udp);
      // Port unreachable from a peer not up yet is no reason to end.
      if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
      if (n <= 0 || ending) break;
      wire.clear();
      for (int k = 0; k < n; k++) (void)frames::appendFrame(wire, batch.datagram(k));
      if (out.write(wire)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  socketReader in(fd);
  frames::frameReader reader(in);
  std::vector<std::span<const uint8_t>> batch;
  for (bool open = true; open;) {
    batch.clear();
    do {
      auto d = reader.next();
      if (!d) {
        open = false;
        break;
      }
      batch.push_back(*d);
    } while (reader.hasFrame());
    sendBatch(udp, batch);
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
