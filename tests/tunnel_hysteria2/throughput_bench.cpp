// Throughput through the Hysteria2 SOCKS proxy against plain TCP over the
// same veth, with and without Salamander, and a download through it against
// the QUIC library's own example server and client (gtlsserver, gtlsclient)
// on the same path with the same packet size: medians of the rounds, ratios
// and the machine's load printed, no gate.
//
//   tunnel_hysteria2_bench [MiB] [rounds, default 3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/topology/child_process.h"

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
  // Whole chunks are written, so a size that is no multiple of 256 KiB would send a little more
  // than is read back. MiB sizes divide evenly: 1 MiB is 4 chunks.
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  auto start = clock_::now();
  // Sending has its own thread because the echo comes back while data still goes out. Writing
  // everything first would fill the buffers in both directions and stall both ends.
  std::thread writer([&] {
    for (size_t at = 0; at < size; at += chunk.size()) send(chunk);
  });
  size_t got = 0;
  while (got < size) {
    size_t n = recv(size - got);
    // Zero stands for end of stream or failure. The time is still returned then, after a message
    // on stderr that the echo was short.
    if (n == 0) break;
    got += n;
  }
  writer.join();
  double secs = std::chrono::duration<double>(clock_::now() - start).count();
  if (got < size) std::fprintf(stderr, "short echo: %zu of %zu\n", got, size);
  return secs;
}

// The baseline for the echo figures. The socket belongs to the namespace the calling thread is in,
// so the caller must have entered the client's first. Connecting happens before timeEcho starts
// its clock.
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
        // send may take only part of the chunk, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into an error return; without it SIGPIPE would end the benchmark.
        size_t off = 0;
        while (off < d.size()) {
          ssize_t w = send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      },
      [&](size_t max) {
        // A read error is folded into 0, which timeEcho takes as the end.
        ssize_t n = read(fd, buf.data(), std::min(max, buf.size()));
        return n > 0 ? static_cast<size_t>(n) : size_t{0};
      });
  close(fd);
  return secs;
}

double throughProxy(size_t size, uint16_t socksPort, uint16_t echoPort) {
  proxytest::Client c(socksPort);
  // Command 1 is CONNECT in SOCKS5. The loopback address is meant for the far end of the tunnel,
  // where the echo server listens, not for the client's own namespace.
  if (proxytest::socksRequest(c, 1, px::socks::encodeAddress({"127.0.0.1", echoPort})) != 0) {
    std::fprintf(stderr, "the proxy refused the echo\n");
    std::exit(1);
  }
  return timeEcho(
      size, [&](const std::vector<uint8_t>& d) { c.send(d); },
      [&](size_t max) { return c.recv(std::min<size_t>(max, 256 * 1024)).size(); });
}

// Seconds to read size bytes from the source through the proxy.
double downloadThroughProxy(size_t size, uint16_t socksPort, uint16_t sourcePort) {
  // Nothing is sent after the SOCKS exchange: the source starts writing as soon as it accepts. The
  // clock starts once the proxy has answered, so the exchange itself is not counted.
  proxytest::Client c(socksPort);
  if (proxytest::socksRequest(c, 1, px::socks::encodeAddress({"127.0.0.1", sourcePort})) != 0) {
    std::fprintf(stderr, "the proxy refused the download\n");
    std::exit(1);
  }
  auto start = clock_::now();
  size_t got = 0;
  while (got < size) {
    size_t n = c.recv(std::min<size_t>(size - got, 256 * 1024)).size();
    if (n == 0) break;
    got += n;
  }
  double secs = std::chrono::duration<double>(clock_::now() - start).count();
  if (got < size) std::fprintf(stderr, "short download: %zu of %zu\n", got, size);
  return secs;
}

// Runs transfer (given the proxy's SOCKS port) through a fresh node and client.
double proxied(const tb::Topology& topo, const char* mask,
               const std::function<double(uint16_t)>& transfer) {
  hy2test::nodeArgs args;
  if (*mask) args.salamander = mask;
  auto node = hy2test::node::start(topo, args);
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    std::exit(1);
  }
  // Entered only after the node is up, and held until return, so the proxy client and the SOCKS
  // connection of transfer are made in the client namespace. The free port is also picked inside
  // it, since each namespace has its own ports.
  auto scope = tb::NamespaceScope::enter(topo.clientNamespace());
  proxytest::Winsock winsock;
  uint16_t port = proxytest::freePort();
  auto client = h2::NewProxyClient(
      port, {(*node)->endpoint(), hy2test::kPassword, "node.test", (*node)->digest(), mask});
  // Start returns an error that tests true on failure, hence no negation on the second half.
  if (!client || (*client)->Start()) {
    std::fprintf(stderr, "the proxy client did not start\n");
    std::exit(1);
  }
  double secs = transfer(port);
  (*client)->Close();
  return secs;
}

// A TCP server in a namespace that writes size bytes to each connection.
class sourceServer {
 public:
  // A socket stays in the namespace it was created in, so only the setup has to run there; the
  // serving thread can accept from anywhere. The zeroed address binds port 0 on all interfaces,
  // and getsockname reads back the port the kernel chose.
  sourceServer(const tb::Topology& topo, const std::string& netns, size_t size) : size_(size) {
    base::Error err = topo.runOnThreadIn(netns, [&]() -> base::Error {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t len = sizeof a;
      if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          listen(listener_, 4) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return base::newError("source listener");
      port_ = ntohs(a.sin_port);
      return {};
    });
    if (err || pipe2(wake_, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "the source did not start\n");
      std::exit(1);
    }
    // Started last: serve reads the listener, the pipe and the size without a lock, so they must
    // be set before and stay unchanged while it runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~sourceServer() {
    // The byte wakes serve from its endless poll. The descriptors are closed only after the join,
    // because the thread still uses them until then.
    if (write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<uint8_t> chunk(256 * 1024, 0xa5);
    for (;;) {
      // Connections are served one after another, and the wake pipe is looked at only between
      // them. A stop during a transfer therefore takes effect once that transfer ends or fails.
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      for (size_t at = 0; at < size_;) {
        ssize_t w = send(c, chunk.data(), std::min(chunk.size(), size_ - at), MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  size_t size_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// The example server's listening socket shows in its namespace's UDP table.
bool listensOn(pid_t pid, uint16_t port) {
  // This path shows the table of the process's own namespace, so the caller need not enter it.
  std::ifstream f("/proc/" + std::to_string(pid) + "/net/udp");
  char want[8];
  // The table prints ports as four upper-case hex digits: 4433 becomes ":1151".
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local;
    in >> slot >> local;
    // Only the end of the second column is compared, so any local address matches. The header line
    // has no such ending and falls through.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

// The QUIC library's example peers: gtlsserver on the node's address in the
// ISP namespace with generated content, gtlsclient fetching size bytes of
// it from the client namespace, both with our windows, congestion control
// and packet size. Seconds of the fetch, handshake included.
class exampleQuic {
 public:
  exampleQuic(const tb::Topology& topo, size_t size) : topo_(topo), size_(size) {
    dir_ = "/tmp/tsl-h2-bench-" + std::to_string(getpid());
    std::string cmd = "mkdir -p " + dir_ + " && openssl req -x509 -newkey ec -pkeyopt " +
                      "ec_paramgen_curve:prime256v1 -nodes -keyout " + dir_ + "/key.pem -out " +
                      dir_ + "/cert.pem -subj /CN=node.test -days 1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "openssl could not make the example server's certificate\n");
      std::exit(1);
    }
    tb::ChildSpec spec;
    spec.argv = {"gtlsserver",
                 "-q",
                 "--no-quic-dump",
                 "--no-http-dump",
                 "--cc=bbr",
                 "--no-pmtud",
                 "--max-udp-payload-size=" + std::to_string(packetSize),
                 "--max-dyn-length=" + std::to_string(size),
                 "-d",
                 dir_,
                 tb::Topology::vpnNodeAddresses().at(0),
                 std::to_string(port),
                 dir_ + "/key.pem",
                 dir_ + "/cert.pem"};
    spec.netns = topo.ispNamespace();
    spec.stdoutFd = spec.stderrFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto child = tb::ChildProcess::start(spec);
    close(spec.stdoutFd);
    if (!child) {
      std::fprintf(stderr, "gtlsserver: %s\n", child.error().message().c_str());
      std::exit(1);
    }
    server_.emplace(std::move(*child));
    // Up to 500 checks 10 ms apart, about 5 seconds, so that the first fetch does not race the
    // server's start.
    for (int i = 0; i < 500 && !listensOn(server_->pid(), port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~exampleQuic() {
    // Stopped before its directory is removed, since it was started with that directory as its
    // root.
    server_->stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  // The last part of the URL is the number of bytes wanted. It has to stay within the
  // --max-dyn-length the server was started with; both come from the same size.
  double fetch() const {
    std::string host = tb::Topology::vpnNodeAddresses().at(0);
    tb::ChildSpec spec;
    spec.argv = {"gtlsclient",
                 "-q",
                 "--no-quic-dump",
                 "--no-http-dump",
                 "--exit-on-all-streams-close",
                 "--cc=bbr",
                 "--no-pmtud",
                 "--max-udp-payload-size=" + std::to_string(packetSize),
                 "--max-data=16M",
                 "--max-stream-data-bidi-local=4M",
                 "--max-window=16M",
                 "--max-stream-window=4M",
                 host,
                 std::to_string(port),
                 "https://" + host + ":" + std::to_string(port) + "/" + std::to_string(size_)};
    spec.netns = topo_.clientNamespace();
    spec.stdoutFd = spec.stderrFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto start = clock_::now();
    auto child = tb::ChildProcess::start(spec);
    close(spec.stdoutFd);
    if (!child) {
      std::fprintf(stderr, "gtlsclient: %s\n", child.error().message().c_str());
      std::exit(1);
    }
    // The clock runs until the process has exited, so its start and shutdown count too. A failed
    // fetch is reported but its time is still returned.
    int status = child->wait();
    double secs = std::chrono::duration<double>(clock_::now() - start).count();
    if (status != 0) std::fprintf(stderr, "gtlsclient exited with %d\n", status);
    return secs;
  }

 private:
  // Our client's and node's UDP payload over IPv4.
  static constexpr size_t packetSize = 1252;
  static constexpr uint16_t port = 4433;
  // Held by reference, so the topology must outlive this object.
  const tb::Topology& topo_;
  size_t size_;
  std::string dir_;
  // Optional because the child is started only in the constructor's body. A finished constructor
  // has always filled it, which lets the destructor use it unchecked.
  std::optional<tb::ChildProcess> server_;
};

// Sorts its own copy. With an even count it takes the upper of the middle two: index 2 of 4. An
// empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", a, b, c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  // At least one round, because median needs an element.
  size_t rounds = argc > 2 ? std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10)) : 3;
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
  std::printf("load before: %s, %u cores\n", load().c_str(), std::thread::hardware_concurrency());
  auto echo = hy2test::echoServer::start(**topo, (*topo)->ispNamespace(), true);
  if (!echo) return 1;
  std::vector<double> plain, quic, masked, download, example;
  {
    // The block ends the source and the example server before the namespaces they run in are torn
    // down.
    sourceServer source(**topo, (*topo)->ispNamespace(), size);
    exampleQuic peers(**topo, size);
    peers.fetch();  // warm up
    for (size_t r = 0; r < rounds; ++r) {
      {
        // Left again before proxied runs, which starts its node first and enters the client
        // namespace itself.
        auto scope = tb::NamespaceScope::enter((*topo)->clientNamespace());
        plain.push_back(plainTcp(size, (*echo)->port()));
      }
      uint16_t echoPort = (*echo)->port(), sourcePort = source.port();
      quic.push_back(
          proxied(**topo, "", [&](uint16_t socks) { return throughProxy(size, socks, echoPort); }));
      masked.push_back(proxied(**topo, "bench-mask", [&](uint16_t socks) {
        return throughProxy(size, socks, echoPort);
      }));
      download.push_back(proxied(**topo, "", [&](uint16_t socks) {
        return downloadThroughProxy(size, socks, sourcePort);
      }));
      example.push_back(peers.fetch());
    }
  }
  // An echo moves the data twice, so ways is 2 for it and 1 for a download: 64 MiB echoed in 0.5 s
  // gives 256 MiB/s.
  auto rate = [&](double secs, double ways) { return ways * static_cast<double>(mib) / secs; };
  double p = median(plain), q = median(quic), m = median(masked), d = median(download),
         e = median(example);
  std::printf("%zu MiB, medians of %zu rounds\n", mib, rounds);
  std::printf("plain TCP echo            %8.1f MiB/s\n", rate(p, 2));
  // The ratio of speeds is the inverse ratio of times: plain 0.5 s against 2 s prints 0.250.
  std::printf("Hysteria2 echo            %8.1f MiB/s  %.3f of plain\n", rate(q, 2), p / q);
  std::printf("Hysteria2+Salamander echo %8.1f MiB/s  %.3f of plain\n", rate(m, 2), p / m);
  std::printf("ngtcp2 examples download  %8.1f MiB/s\n", rate(e, 1));
  std::printf("Hysteria2 download        %8.1f MiB/s  %.3f of the ngtcp2 examples\n", rate(d, 1),
              e / d);
  std::printf("load after: %s\n", load().c_str());
  // The echo server lives in the ISP namespace, so it goes before the teardown.
  echo->reset();
  (*topo)->teardown();
  return 0;
}
