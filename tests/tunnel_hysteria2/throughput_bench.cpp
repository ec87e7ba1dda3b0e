// Throughput through the Hysteria2 SOCKS proxy against plain TCP over the
// same veth, with and without Salamander: one run, ratios printed, no gate.
//
//   tunnel_hysteria2_bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/proxy/socks_wire.h"
#include "tests/proxy/peers.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "vpn/core/pkg/hysteria2/proxy_client.h"

namespace {

namespace tb = tessaline::testbed;
namespace h2 = tessaline::hysteria2;
namespace px = tessaline::proxy;
using clock_ = std::chrono::steady_clock;

// Seconds for size bytes sent and echoed back through send and recv.
double timeEcho(size_t size, const std::function<void(const std::vector<uint8_t>&)>& send,
                const std::function<size_t(size_t)>& recv) {
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  auto start = clock_::now();
  std::thread writer([&] {
    for (size_t at = 0; at < size; at += chunk.size()) send(chunk);
  });
  size_t got = 0;
  while (got < size) {
    size_t n = recv(size - got);
    if (n == 0) break;
    got += n;
  }
  writer.join();
  double secs = std::chrono::duration<double>(clock_::now() - start).count();
  if (got < size) std::fprintf(stderr, "short echo: %zu of %zu\n", got, size);
  return secs;
}

double plainTcp(size_t size, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, tb::Topology::vpnNodeAddresses().at(0).c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::vector<uint8_t> buf(256 * 1024);
  double secs = timeEcho(
      size,
      [&](const std::vector<uint8_t>& d) {
        size_t off = 0;
        while (off < d.size()) {
          ssize_t w = send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      },
      [&](size_t max) {
        ssize_t n = read(fd, buf.data(), std::min(max, buf.size()));
        return n > 0 ? static_cast<size_t>(n) : size_t{0};
      });
  close(fd);
  return secs;
}

double throughProxy(size_t size, uint16_t socksPort, uint16_t echoPort) {
  proxytest::Client c(socksPort);
  if (proxytest::socksRequest(c, 1, px::socks::encodeAddress({"127.0.0.1", echoPort})) != 0) {
    std::fprintf(stderr, "the proxy refused the echo\n");
    std::exit(1);
  }
  return timeEcho(
      size, [&](const std::vector<uint8_t>& d) { c.send(d); },
      [&](size_t max) { return c.recv(std::min<size_t>(max, 256 * 1024)).size(); });
}

double proxied(const tb::Topology& topo, uint16_t echoPort, size_t size, const char* mask) {
  hy2test::nodeArgs args;
  if (*mask) args.salamander = mask;
  auto node = hy2test::node::start(topo, args);
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    std::exit(1);
  }
  auto scope = tb::NamespaceScope::enter(topo.clientNamespace());
  proxytest::Winsock winsock;
  uint16_t port = proxytest::freePort();
  auto client = h2::NewProxyClient(
      port, {(*node)->endpoint(), hy2test::kPassword, "node.test", (*node)->digest(), mask});
  if (!client || (*client)->Start()) {
    std::fprintf(stderr, "the proxy client did not start\n");
    std::exit(1);
  }
  double secs = throughProxy(size, port, echoPort);
  (*client)->Close();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  size_t size = mib << 20;
  if (!tb::topologySupported()) {
    std::fprintf(stderr, "needs root and iproute2\n");
    return 1;
  }
  tb::TopologyOptions o;
  o.teredo = false;
  auto topo = tb::Topology::build(o);
  if (!topo) {
    std::fprintf(stderr, "%s\n", topo.error().message().c_str());
    return 1;
  }
  auto echo = hy2test::echoServer::start(**topo, (*topo)->ispNamespace(), true);
  if (!echo) return 1;
  double plain = 0;
  {
    auto scope = tb::NamespaceScope::enter((*topo)->clientNamespace());
    plain = plainTcp(size, (*echo)->port());
  }
  double quic = proxied(**topo, (*echo)->port(), size, "");
  double masked = proxied(**topo, (*echo)->port(), size, "bench-mask");
  auto rate = [&](double secs) { return 2.0 * static_cast<double>(mib) / secs; };
  std::printf("echo of %zu MiB each way\n", mib);
  std::printf("plain TCP            %8.1f MiB/s\n", rate(plain));
  std::printf("Hysteria2            %8.1f MiB/s  %.3f of plain\n", rate(quic), plain / quic);
  std::printf("Hysteria2+Salamander %8.1f MiB/s  %.3f of plain\n", rate(masked), plain / masked);
  echo->reset();
  (*topo)->teardown();
  return 0;
}
