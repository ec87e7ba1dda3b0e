// Names from first bytes: HTTP by table, TLS and QUIC from real clients
// (openssl s_client, gtlsclient) caught on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy/sniff.h"
#include "testbed/topology/child_process.h"

namespace {

namespace sniff = tessaline::proxy::sniff;
namespace tb = tessaline::testbed;

// The sniffers are checked for the lower-case host name they draw from a connection's first bytes,
// and for telling "need more" from "not this protocol". HTTP input comes from literals; for TLS
// and QUIC a client program is pointed at a loopback socket and its first bytes are caught. The
// socket must be bound before the client starts, because its port goes into the command line.
// Nothing is ever sent back to the client. This helper only views the string, which must outlive
// the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sniff, HttpHost) {
  struct Row {
    const char* name;
    std::string data;
    sniff::Outcome outcome;
    const char* host;
  };
  // "GE" may still grow into GET, so it asks for more. The non-HTTP row passes its length, since a
  // plain literal would end at the zero byte after three bytes.
  const Row rows[] = {
      {"host with port", "GET / HTTP/1.1\r\nHost: Site.Test:8080\r\n\r\n", sniff::Outcome::found,
       "site.test"},
      {"host later, any case", "POST /x HTTP/1.1\r\nUser-Agent: t\r\nhOsT:  a.site.test\r\n\r\n",
       sniff::Outcome::found, "a.site.test"},
      {"head not complete", "GET / HTTP/1.1\r\nAccept: */*\r\n", sniff::Outcome::needMore, ""},
      {"start of a method", "GE", sniff::Outcome::needMore, ""},
      {"no host", "GET / HTTP/1.0\r\n\r\n", sniff::Outcome::notThis, ""},
      {"address literal", "GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", sniff::Outcome::notThis, ""},
      {"not HTTP", std::string("\x16\x03\x01\x00\x05", 5), sniff::Outcome::notThis, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = sniff::http(bytes(r.data));
    EXPECT_EQ(got.outcome, r.outcome);
    // Compared on every row: an outcome other than found must leave the name empty.
    EXPECT_EQ(got.name, r.host);
  }
}

// Port 0 lets the system choose; getsockname then tells which port it was, returned in host order.
// The caller closes the socket.
int udpSocket(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return s;
}

// Already listening on return, so a client can connect before the test reaches accept.
int tcpListener(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(s, 1);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return s;
}

// False after 10 s without an event. A hang-up also counts as readable, and recv then reports the
// end.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

tb::ChildSpec quiet(std::vector<std::string> argv) {
  tb::ChildSpec spec;
  spec.argv = std::move(argv);
  // Opened for both ways because one descriptor serves as the child's input and its outputs.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  spec.stdinFd = spec.stdoutFd = spec.stderrFd = devnull;
  return spec;
}

TEST(Sniff, TlsClientHelloOfARealClient) {
  uint16_t port = 0;
  int l = tcpListener(port);
  auto child = tb::ChildProcess::start(
      quiet({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
             "TLS.Site.Test"}));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(readable(l));
  int c = ::accept(l, nullptr, nullptr);
  std::vector<uint8_t> got;
  sniff::Result r;
  // The record may arrive in pieces: each piece is another try.
  while (r.outcome != sniff::Outcome::found && readable(c)) {
    uint8_t buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    // Parsing starts over from the first byte each time, on all that has arrived so far.
    r = sniff::tls(got);
    if (r.outcome == sniff::Outcome::notThis) break;
    // Every prefix of a ClientHello is "need more" or already found.
    for (size_t cut : {size_t{1}, size_t{5}, size_t{40}}) {
      // A small first piece may be shorter than a cut, and the span must not reach past the data.
      if (cut < got.size()) {
        EXPECT_NE(sniff::tls({got.data(), cut}).outcome, sniff::Outcome::notThis) << cut;
      }
    }
  }
  EXPECT_EQ(r.outcome, sniff::Outcome::found);
  EXPECT_EQ(r.name, "tls.site.test");
  EXPECT_EQ(sniff::http(got).outcome, sniff::Outcome::notThis);
  ::close(c);
  ::close(l);
}

TEST(Sniff, QuicInitialOfARealClient) {
  uint16_t port = 0;
  int s = udpSocket(port);
  // Debian's gtlsclient names "localhost" in the SNI of an address host
  // (its --sni is not applied by the GnuTLS build).
  auto child = tb::ChildProcess::start(quiet({"gtlsclient", "127.0.0.1", std::to_string(port)}));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(readable(s));
  uint8_t buf[65536];
  // One recv takes one whole datagram, and the buffer is larger than UDP allows one to be.
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::vector<uint8_t> d(buf, buf + n);
  auto r = sniff::quic(d);
  EXPECT_EQ(r.outcome, sniff::Outcome::found);
  EXPECT_EQ(r.name, "localhost");

  // The packet is authenticated: one changed byte, a cut or another version
  // reads as no QUIC at all.
  struct Spoilt {
    const char* name;
    size_t at;
    uint8_t xorWith;
    size_t keep;
  };
  // In a QUIC long header bytes 1 to 4 hold the version and byte 6 starts the destination
  // connection id, from which the Initial keys are derived. Changing that id therefore breaks
  // decryption. The "cut" row flips nothing (XOR with 0) and only shortens the packet to 60 bytes.
  const Spoilt rows[] = {
      {"payload byte", d.size() - 20, 0x01, d.size()},
      {"version", 4, 0x02, d.size()},
      {"cut", 0, 0, 60},
      {"connection id", 6, 0x80, d.size()},
  };
  for (const Spoilt& sp : rows) {
    SCOPED_TRACE(sp.name);
    // Each row spoils a fresh copy, so changes do not add up. The offset must stay below the kept
    // length.
    std::vector<uint8_t> bad(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(sp.keep));
    bad[sp.at] ^= sp.xorWith;
    EXPECT_EQ(sniff::quic(bad).outcome, sniff::Outcome::notThis);
  }
  ::close(s);
}

}  // namespace
