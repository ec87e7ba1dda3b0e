#include "testbed/reality-node/node.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/format.h"
#include "platform/proxy/reality/reality_certificate.h"
#include "platform/proxy/reality/reality_client.h"
#include "platform/proxy/tls13/server.h"
#include "testbed/reality-node/fd_stream.h"
#include "testbed/reality-node/hello_scan.h"

namespace realitynode {
namespace {

namespace px = tessaline::proxy;
namespace tls = tessaline::proxy::tls13;

constexpr int helloWaitMs = 10000;

// The first bytes up to a whole ClientHello, or what came before it was
// plainly something else; empty message when not a hello.
helloScan readHello(int fd, std::vector<uint8_t>& received) {
  for (;;) {
    helloScan scan = scanClientHello(received);
    if (scan.state != scanState::needMore) return scan;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, helloWaitMs) != 1) return {scanState::notHello, {}};
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {scanState::notHello, {}};
    received.insert(received.end(), buf, buf + n);
  }
}

// Copies one direction until its end or the cut; the other side learns the end.
void copyStream(px::Stream& from, px::Stream& to, std::atomic<uint64_t>& passed, uint64_t limit,
                const std::function<void()>& cut) {
  // Room for several records a read, so that the other side writes them together.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = from.read(buf);
    if (!n || *n == 0) break;
    size_t take = *n;
    if (limit != 0) {
      const uint64_t before = passed.fetch_add(take);
      if (before >= limit) return cut();
      if (before + take >= limit) {
        take = static_cast<size_t>(limit - before);
        (void)to.writeAll({buf.data(), take});
        return cut();
      }
    }
    if (to.writeAll({buf.data(), take})) break;
  }
  to.closeWrite();
}

void relayBoth(px::Stream& client, px::Stream& target, uint64_t limit) {
  std::atomic<uint64_t> passed = 0;
  auto cut = [&] {
    client.abort();
    target.abort();
  };
  std::thread back([&] { copyStream(target, client, passed, limit, cut); });
  copyStream(client, target, passed, limit, cut);
  back.join();
}

void relayToFallback(int fd, std::vector<uint8_t> received, const nodeConfig& config) {
  fdStream client(fd, std::move(received));
  const int out = connectTcp(config.fallback);
  if (out < 0) {
    report("fallback: cannot connect");
    return;
  }
  fdStream dest(out);
  relayBoth(client, dest, 0);
}

base::Result<std::string> targetAllowed(const px::Target& t, const nodeConfig& config,
                                        sockaddr_storage& to) {
  auto parsed =
      parseEndpoint(t.host.find(':') != std::string::npos ? base::sprintf("[%s]:%d", t.host, t.port)
                                                          : base::sprintf("%s:%d", t.host, t.port));
  if (!parsed) return base::errorf("target %s is not an address", t.host);
  if (isLoopback(*parsed) && (config.bridgePort == 0 || portOf(*parsed) != config.bridgePort))
    return base::errorf("target %s:%d is a loopback port other than the bridge's", t.host, t.port);
  to = *parsed;
  return base::sprintf("%s:%d", t.host, t.port);
}

void serveAuthenticated(int fd, std::vector<uint8_t> received, const reality::key32& authKey,
                        const nodeConfig& config, faults& f) {
  auto identity = reality::makeServerIdentity(authKey);
  if (!identity) {
    ::close(fd);
    return report("error: " + identity.error().message());
  }
  tls::serverConfig sc;
  sc.identity = std::move(*identity);
  sc.alpn = {"h2", "http/1.1"};
  auto conn = tls::serverHandshake(std::make_unique<fdStream>(fd, std::move(received)), sc);
  if (!conn) return report("tls failed: " + conn.error().message());
  auto accepted = px::vless::acceptRequest(std::move(*conn), config.users);
  if (!accepted) return report("refused: " + accepted.error().message());
  sockaddr_storage to{};
  auto target = targetAllowed(accepted->target, config, to);
  if (!target) return report("refused: " + target.error().message());
  const int out = connectTcp(to);
  if (out < 0) return report("target unreachable: " + *target);
  report("target " + *target);
  fdStream targetStream(out);
  relayBoth(*accepted->stream, targetStream, f.closeAfterBytes);
}

uint32_t nowUnix() {
  return tessaline::proxy::reality::systemUnixTime();
}

}  // namespace

void report(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "reality-node: %s\n", line.c_str());
  std::fflush(stdout);
}

void serveConnection(int fd, const nodeConfig& config, faults& f) {
  if (f.stopAnswering) {
    // Holds the connection silently until the client gives up.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return;
  }
  std::vector<uint8_t> received;
  helloScan scan = readHello(fd, received);
  if (scan.state != scanState::complete) {
    report("fallback: not a ClientHello");
    return relayToFallback(fd, std::move(received), config);
  }
  auto hello = tls::parseClientHello(scan.message);
  if (!hello) {
    report("fallback: " + hello.error().message());
    return relayToFallback(fd, std::move(received), config);
  }
  auto key = authenticate(*hello, config.auth, nowUnix());
  if (!key) {
    report("fallback: " + key.error().message());
    return relayToFallback(fd, std::move(received), config);
  }
  report("authenticated");
  serveAuthenticated(fd, std::move(received), *key, config, f);
}

}  // namespace realitynode
