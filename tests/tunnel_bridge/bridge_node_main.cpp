// Test tooling: a VLESS node without REALITY for the bridge tests, run in
// the ISP namespace. It accepts VLESS+Vision on --listen, relays each
// request to its target on the node's own loopback, and serves the bridge
// on 127.0.0.1:--bridge-port: every frame becomes a datagram to the
// WireGuard endpoint, every datagram of it a frame back. --refuse-bridge
// leaves the bridge port closed. Prints "ready" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/vless/server.h"
#include "vpn/core/pkg/reality/frame.h"

namespace {

namespace px = tessaline::proxy;

class fdStream final : public px::Stream,
                       public tessaline::reality::byteReader,
                       public tessaline::reality::byteWriter {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  ~fdStream() override { ::close(fd_); }
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return base::newError(std::strerror(errno));
    return size_t(n);
  }
  base::Error writeAll(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return base::newError(std::strerror(errno));
      data = data.subspan(size_t(n));
    }
    return {};
  }
  base::Error write(std::span<const uint8_t> data) override { return writeAll(data); }
  void closeWrite() override { ::shutdown(fd_, SHUT_WR); }
  void abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

bool parseEndpoint(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(uint16_t(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// A relay passes on what it read at once, as the real node does.
void sendAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenOn(const sockaddr_in& at) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(s, 16) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return s;
}

void pump(px::Stream& from, px::Stream& to) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    if (to.writeAll({buf.data(), *n})) break;
  }
  to.closeWrite();
}

void serveVless(int fd, const std::vector<px::vless::User>& users) {
  auto conn = std::make_shared<fdStream>(fd);
  struct borrowed final : px::Stream {
    std::shared_ptr<fdStream> s;
    base::Result<size_t> read(std::span<uint8_t> b) override { return s->read(b); }
    base::Error writeAll(std::span<const uint8_t> d) override { return s->writeAll(d); }
    void closeWrite() override { s->closeWrite(); }
    void abort() override { s->abort(); }
  };
  auto view = std::make_unique<borrowed>();
  view->s = conn;
  auto accepted = px::vless::acceptRequest(std::move(view), users);
  if (!accepted) return;
  sockaddr_in to{};
  if (!parseEndpoint(accepted->target.host + ":" + std::to_string(accepted->target.port), to) ||
      accepted->target.host != "127.0.0.1")
    return conn->abort();
  int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(out);
    return conn->abort();
  }
  sendAtOnce(out);
  fdStream target(out);
  std::thread back([&] { pump(target, *accepted->stream); });
  pump(*accepted->stream, target);
  back.join();
}

void serveBridge(int fd, const sockaddr_in& wireguard) {
  fdStream conn(fd);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (connect(udp, reinterpret_cast<const sockaddr*>(&wireguard), sizeof wireguard) != 0) {
    ::close(udp);
    return;
  }
  // Every datagram waiting goes back in one write, as the real node does.
  std::thread back([&] {
    std::vector<uint8_t> buf(65535), wire;
    for (;;) {
      ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      if (n < 0) break;
      wire.clear();
      for (int k = 0; n >= 0 && k < 64; k++) {
        (void)tessaline::reality::appendFrame(wire, {buf.data(), size_t(n)});
        n = ::recv(udp, buf.data(), buf.size(), MSG_DONTWAIT);
      }
      if (conn.write(wire)) break;
    }
    conn.abort();
  });
  tessaline::reality::frameReader frames(conn);
  for (;;) {
    auto d = frames.next();
    if (!d) break;
    (void)::send(udp, d->data(), d->size(), 0);
  }
  ::shutdown(udp, SHUT_RDWR);
  back.join();
  ::close(udp);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenText, uuidText, wireguardText;
  int bridgePort = 0;
  bool refuseBridge = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--listen")
      listenText = next();
    else if (a == "--uuid")
      uuidText = next();
    else if (a == "--bridge-port")
      bridgePort = std::stoi(next());
    else if (a == "--wireguard")
      wireguardText = next();
    else if (a == "--refuse-bridge")
      refuseBridge = true;
    else
      return std::fprintf(stderr, "unknown flag %s\n", a.c_str()), 2;
  }
  sockaddr_in at{}, wireguard{};
  auto uuid = px::vless::parseUuid(uuidText);
  if (!parseEndpoint(listenText, at) || !parseEndpoint(wireguardText, wireguard) || !uuid ||
      bridgePort <= 0)
    return std::fprintf(stderr, "bad flags\n"), 2;
  std::vector<px::vless::User> users{{*uuid, "xtls-rprx-vision"}};
  int vless = listenOn(at);
  if (!refuseBridge) {
    sockaddr_in b{};
    parseEndpoint("127.0.0.1:" + std::to_string(bridgePort), b);
    int bridge = listenOn(b);
    std::thread([bridge, wireguard] {
      for (;;) {
        int c = accept4(bridge, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        sendAtOnce(c);
        std::thread(serveBridge, c, wireguard).detach();
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept4(vless, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return 1;
    sendAtOnce(c);
    std::thread(serveVless, c, users).detach();
  }
}
