// Winsock of the simulated host on real loopback sockets: Windows' numbers
// for families and options, Winsock's error codes, and no SIGPIPE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"

namespace {

using namespace win;

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : open_) closesocket(s);
    WSACleanup();
  }
  SOCKET make(INT af, INT type) {
    SOCKET s = socket(af, type, 0);
    if (s != INVALID_SOCKET) open_.push_back(s);
    return s;
  }
  SOCKET keep(SOCKET s) {
    if (s != INVALID_SOCKET) open_.push_back(s);
    return s;
  }
  // A listening socket on loopback of the family, its address in out.
  SOCKET listener(INT af, SOCKADDR_STORAGE& out, INT& len) {
    SOCKET s = make(af, SOCK_STREAM);
    loopback(af, out, len, 0);
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&out), len), 0) << WSAGetLastError();
    EXPECT_EQ(listen(s, SOMAXCONN), 0);
    len = sizeof out;
    EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&out), &len), 0);
    return s;
  }
  static void loopback(INT af, SOCKADDR_STORAGE& out, INT& len, USHORT port) {
    std::memset(&out, 0, sizeof out);
    if (af == AF_INET) {
      auto* sa = reinterpret_cast<SOCKADDR_IN*>(&out);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sa->sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<SOCKADDR_IN6*>(&out);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      sa->sin6_addr.u.Byte[15] = 1;
      len = sizeof *sa;
    }
  }
  std::vector<SOCKET> open_;
};

TEST_F(Winsock, StreamRoundTripReportsWindowsFamilies) {
  for (INT af : {INT{AF_INET}, INT{AF_INET6}}) {
    SCOPED_TRACE(af);
    SOCKADDR_STORAGE addr{};
    INT len = 0;
    SOCKET l = listener(af, addr, len);
    EXPECT_EQ(addr.ss_family, af);
    SOCKET c = make(af, SOCK_STREAM);
    ASSERT_EQ(connect(c, reinterpret_cast<SOCKADDR*>(&addr), len), 0) << WSAGetLastError();
    SOCKADDR_STORAGE peer{};
    INT peerLen = sizeof peer;
    SOCKET a = keep(accept(l, reinterpret_cast<SOCKADDR*>(&peer), &peerLen));
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_EQ(peer.ss_family, af);
    EXPECT_EQ(send(c, "ping", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    SOCKADDR_STORAGE name{};
    INT nameLen = sizeof name;
    ASSERT_EQ(getpeername(c, reinterpret_cast<SOCKADDR*>(&name), &nameLen), 0);
    EXPECT_EQ(name.ss_family, af);
    EXPECT_EQ(nameLen, len);
    ASSERT_EQ(shutdown(c, SD_SEND), 0);
    EXPECT_EQ(recv(a, buf, sizeof buf, 0), 0);  // orderly end
  }
}

TEST_F(Winsock, DatagramsCarryTheSendersAddress) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  loopback(AF_INET6, addr, len, 0);
  SOCKET rx = make(AF_INET6, SOCK_DGRAM);
  ASSERT_EQ(bind(rx, reinterpret_cast<SOCKADDR*>(&addr), len), 0);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<SOCKADDR*>(&addr), &len), 0);
  SOCKET tx = make(AF_INET6, SOCK_DGRAM);
  ASSERT_EQ(sendto(tx, "dns?", 4, 0, reinterpret_cast<SOCKADDR*>(&addr), len), 4);
  char buf[16] = {};
  SOCKADDR_STORAGE from{};
  INT fromLen = sizeof from;
  ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLen), 4);
  EXPECT_EQ(from.ss_family, AF_INET6);
  EXPECT_EQ(fromLen, static_cast<INT>(sizeof(SOCKADDR_IN6)));
}

// Each failure reports Winsock's own code.
TEST_F(Winsock, FailuresCarryWinsockCodes) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  SOCKET l = listener(AF_INET, addr, len);

  SOCKET dup = make(AF_INET, SOCK_STREAM);
  EXPECT_EQ(bind(dup, reinterpret_cast<SOCKADDR*>(&addr), len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10048);  // WSAEADDRINUSE

  SOCKADDR_STORAGE foreign{};
  INT flen = 0;
  loopback(AF_INET, foreign, flen, 0);
  inet_pton(AF_INET, "192.0.2.1", &reinterpret_cast<SOCKADDR_IN*>(&foreign)->sin_addr);
  SOCKET nb = make(AF_INET, SOCK_STREAM);
  EXPECT_EQ(bind(nb, reinterpret_cast<SOCKADDR*>(&foreign), flen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10049);  // WSAEADDRNOTAVAIL

  closesocket(l);
  open_.erase(std::find(open_.begin(), open_.end(), l));
  SOCKET c = make(AF_INET, SOCK_STREAM);
  EXPECT_EQ(connect(c, reinterpret_cast<SOCKADDR*>(&addr), len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10061);  // WSAECONNREFUSED

  SOCKET fresh = make(AF_INET, SOCK_STREAM);
  INT v = 0, vl = sizeof v;
  EXPECT_EQ(getsockopt(fresh, IPPROTO_TCP, 0x7777, reinterpret_cast<char*>(&v), &vl), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10042);  // WSAENOPROTOOPT
  EXPECT_EQ(send(INVALID_SOCKET, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10038);  // WSAENOTSOCK
  EXPECT_EQ(socket(99, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), 10047);  // WSAEAFNOSUPPORT
}

TEST_F(Winsock, NonBlockingConnectCompletesThroughPoll) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  SOCKET l = listener(AF_INET, addr, len);
  SOCKET c = make(AF_INET, SOCK_STREAM);
  win::u_long on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  if (connect(c, reinterpret_cast<SOCKADDR*>(&addr), len) == SOCKET_ERROR) {
    ASSERT_EQ(WSAGetLastError(), 10035);  // WSAEWOULDBLOCK, not "in progress"
  }
  WSAPOLLFD p[2] = {{INVALID_SOCKET, POLLIN, 0}, {c, POLLOUT, 0}};
  ASSERT_EQ(WSAPoll(p, 2, 5000), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(p[1].revents, POLLOUT);
  INT err = -1, el = sizeof err;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el), 0);
  EXPECT_EQ(err, 0);

  char buf[4];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10035);

  // The accepted socket is non-blocking like its listener.
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  WSAPOLLFD lp{l, POLLRDNORM, 0};
  ASSERT_EQ(WSAPoll(&lp, 1, 5000), 1);
  EXPECT_EQ(lp.revents, POLLRDNORM);
  SOCKET a = keep(accept(l, nullptr, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10035);
}

TEST_F(Winsock, RefusedConnectReportedThroughSoError) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  SOCKET l = listener(AF_INET, addr, len);
  closesocket(l);
  open_.erase(std::find(open_.begin(), open_.end(), l));
  SOCKET c = make(AF_INET, SOCK_STREAM);
  win::u_long on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  connect(c, reinterpret_cast<SOCKADDR*>(&addr), len);
  WSAPOLLFD p{c, POLLOUT, 0};
  ASSERT_EQ(WSAPoll(&p, 1, 5000), 1);
  INT err = 0, el = sizeof err;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el), 0);
  EXPECT_EQ(err, 10061);
}

// A send to a peer that reset the connection fails; the process lives on.
TEST_F(Winsock, SendAfterResetFailsWithoutSignal) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  SOCKET l = listener(AF_INET, addr, len);
  SOCKET c = make(AF_INET, SOCK_STREAM);
  ASSERT_EQ(connect(c, reinterpret_cast<SOCKADDR*>(&addr), len), 0);
  SOCKET a = accept(l, nullptr, nullptr);
  ASSERT_NE(a, INVALID_SOCKET);
  LINGER abort{1, 0};
  ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort), 0);
  ASSERT_EQ(closesocket(a), 0);  // sends RST
  WSAPOLLFD p{c, POLLRDNORM, 0};
  ASSERT_EQ(WSAPoll(&p, 1, 5000), 1);
  INT rc = 0;
  for (int i = 0; i < 4 && rc != SOCKET_ERROR; ++i) rc = send(c, "data", 4, 0);
  ASSERT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10054);  // WSAECONNRESET
}

TEST_F(Winsock, ReceiveTimeoutIsWinsocksTimedOut) {
  SOCKADDR_STORAGE addr{};
  INT len = 0;
  SOCKET l = listener(AF_INET, addr, len);
  SOCKET c = make(AF_INET, SOCK_STREAM);
  ASSERT_EQ(connect(c, reinterpret_cast<SOCKADDR*>(&addr), len), 0);
  SOCKET a = keep(accept(l, nullptr, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  DWORD ms = 20;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  INT bl = sizeof back;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &bl), 0);
  EXPECT_EQ(back, 20u);
  char buf[4];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10060);  // WSAETIMEDOUT
}

TEST_F(Winsock, OptionsUseWindowsNumbers) {
  SOCKET s = make(AF_INET6, SOCK_STREAM);
  DWORD on = 1, v = 0;
  INT vl = sizeof v;
  ASSERT_EQ(setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&on), sizeof on), 0);
  ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v), &vl), 0);
  EXPECT_EQ(v, 1u);
  vl = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&v), &vl), 0);
  EXPECT_EQ(v, static_cast<DWORD>(SOCK_STREAM));
  ASSERT_EQ(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof on), 0);
  vl = sizeof v;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &vl), 0);
  EXPECT_NE(v, 0u);
}

TEST_F(Winsock, AddressTextAndLookup) {
  unsigned char v6[16];
  EXPECT_EQ(inet_pton(AF_INET6, "2001:db8::1", v6), 1);
  EXPECT_EQ(inet_pton(AF_INET6, "2001:db8::g", v6), 0);
  EXPECT_EQ(inet_pton(10, "::1", v6), 1);  // the host's own number is taken too
  EXPECT_EQ(inet_pton(7, "::1", v6), -1);
  char buf[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, v6, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "::1");
  EXPECT_EQ(inet_ntop(AF_INET6, v6, buf, 2), nullptr);

  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA res = nullptr;
  ASSERT_EQ(getaddrinfo("::1", "443", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, AF_INET6);
  EXPECT_EQ(res->ai_addr->sa_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<SOCKADDR_IN6*>(res->ai_addr)->sin6_port), 443);
  freeaddrinfo(res);
  res = nullptr;
  EXPECT_EQ(getaddrinfo("not-an-address", nullptr, &hints, &res), 11001);  // WSAHOST_NOT_FOUND
  EXPECT_EQ(res, nullptr);
}

TEST(WinsockStart, CallsFailUntilStarted) {
  while (WSACleanup() == 0) {
  }
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), 10093);  // WSANOTINITIALISED
  WSADATA data{};
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 10092);  // WSAVERNOTSUPPORTED
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

}  // namespace
