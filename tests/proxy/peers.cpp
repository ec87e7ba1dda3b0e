/*
 * Gives the proxy tests their far ends: a SOCKS client and small loopback servers that run on
 * threads of their own. Each server listens on a port chosen by the system and serves from its
 * constructor on. Its destructor shuts the socket down to wake the blocked thread and then joins
 * it, before members the thread uses are destroyed. Winsock has to be started before a socket is
 * opened.
 */
#include "tests/proxy/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace proxytest {

using namespace win;
namespace px = tessaline::proxy;

namespace {

const base::ipAddress kLoopback = base::ipAddress::v4(127, 0, 0, 1);

}  // namespace

// Ten seconds, so a missing answer fails a test instead of hanging it.
void recvLimit(SOCKET s) {
  DWORD ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

Winsock::Winsock() {
  WSADATA d{};
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
}

Winsock::~Winsock() {
  WSACleanup();
}

// The listener closes on return, which leaves the port free for the caller to bind.
uint16_t freePort() {
  auto l = px::listenTcp({kLoopback, 0});
  EXPECT_TRUE(l) << l.error().message();
  return l ? px::localEndpoint(l->get())->port : 0;
}

// If connecting fails, the client keeps no socket and later calls on it fail.
Client::Client(uint16_t port) {
  Socket s(win::socket(AF_INET_WINDOWS, SOCK_STREAM, 0));
  INT len = 0;
  SOCKADDR_STORAGE ss = px::toSockaddr({kLoopback, port}, len);
  if (connect(s.get(), reinterpret_cast<SOCKADDR*>(&ss), len) != 0) return;
  recvLimit(s.get());
  s_ = std::move(s);
}

void Client::send(const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(win::send(s_.get(), reinterpret_cast<const char*>(bytes.data()),
                      static_cast<INT>(bytes.size()), 0),
            static_cast<INT>(bytes.size()));
}

// A result shorter than n means that the stream ended, failed or timed out.
std::vector<uint8_t> Client::recv(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    INT r = win::recv(s_.get(), reinterpret_cast<char*>(out.data() + got),
                      static_cast<INT>(n - got), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// A reset counts as an end; a timeout does not. Data still waiting gives false and loses one byte.
bool Client::ended() {
  char c;
  INT r = win::recv(s_.get(), &c, 1, 0);
  return r == 0 || (r < 0 && WSAGetLastError() == static_cast<INT>(WSAECONNRESET));
}

void Client::closeWrite() {
  win::shutdown(s_.get(), SD_SEND);
}

std::vector<uint8_t> ipv4Address(const std::string& ip, uint16_t port) {
  auto a = base::ipAddress::parse(ip);
  EXPECT_TRUE(a && a->is4());
  auto b = a->as4();
  return {1, b[0], b[1], b[2], b[3], uint8_t(port >> 8), uint8_t(port)};
}

// Returns the server's reply code, 0 when granted, or -1 if the exchange broke off. Ten bytes is a
// reply with an IPv4 address.
int socksRequest(Client& c, uint8_t cmd, const std::vector<uint8_t>& address) {
  c.send({5, 1, 0});
  if (c.recv(2) != std::vector<uint8_t>{5, 0}) return -1;
  // Sized up front: an insert after a short brace list trips GCC 12's bounds
  // warning once Qt's -fPIC joins the flags.
  std::vector<uint8_t> req(3 + address.size());
  req[0] = 5;
  req[1] = cmd;
  std::copy(address.begin(), address.end(), req.begin() + 3);
  c.send(req);
  auto reply = c.recv(10);
  if (reply.size() != 10) return -1;
  return reply[1];
}

EchoServer::EchoServer() {
  auto l = px::listenTcp({kLoopback, 0});
  EXPECT_TRUE(l);
  listener_ = std::move(*l);
  port_ = px::localEndpoint(listener_.get())->port;
  acceptor_ = std::thread([this] {
    for (;;) {
      SOCKET raw = accept(listener_.get(), nullptr, nullptr);
      if (raw == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      conns_.push_back(raw);
      threads_.emplace_back([raw] {
        char buf[16384];
        for (;;) {
          INT n = win::recv(raw, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (win::send(raw, buf, n, 0) != n) break;
        }
        win::shutdown(raw, SD_SEND);
      });
    }
  });
}

// The acceptor is joined first, so the lists no longer grow. Handles are closed after their
// threads have ended, as those still use them.
EchoServer::~EchoServer() {
  listener_.shutdown();
  acceptor_.join();
  for (SOCKET s : conns_) win::shutdown(s, SD_BOTH);
  for (auto& t : threads_) t.join();
  for (SOCKET s : conns_) closesocket(s);
}

// Holds accepted connections open without reading or answering.
SilentServer::SilentServer() {
  auto l = px::listenTcp({kLoopback, 0});
  EXPECT_TRUE(l);
  listener_ = std::move(*l);
  port_ = px::localEndpoint(listener_.get())->port;
  thread_ = std::thread([this] {
    for (;;) {
      Socket s(accept(listener_.get(), nullptr, nullptr));
      if (!s.valid()) return;
      accepted_.push_back(std::move(s));
    }
  });
}

SilentServer::~SilentServer() {
  listener_.shutdown();
  thread_.join();
}

// Answers with the sender's port as text, "port 5000" for instance, and not with the data
// received.
UdpEcho::UdpEcho() {
  auto s = px::openUdp({kLoopback, 0});
  EXPECT_TRUE(s);
  s_ = std::move(*s);
  port_ = px::localEndpoint(s_.get())->port;
  thread_ = std::thread([this] {
    char buf[2048];
    for (;;) {
      SOCKADDR_STORAGE from{};
      INT fromLen = sizeof from;
      INT n = recvfrom(s_.get(), buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLen);
      if (n <= 0) return;
      std::string answer = "port " + std::to_string(px::fromSockaddr(from)->port);
      sendto(s_.get(), answer.data(), static_cast<INT>(answer.size()), 0,
             reinterpret_cast<SOCKADDR*>(&from), fromLen);
    }
  });
}

UdpEcho::~UdpEcho() {
  s_.shutdown();
  thread_.join();
}

}  // namespace proxytest
