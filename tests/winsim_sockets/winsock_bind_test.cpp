// Binding a stream port as Windows does: connections that linger after their
// close do not hold the port, a live listener does.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"

namespace {

using namespace win;

struct started {
  started() {
    WSADATA data{};
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~started() {
    if (ok) WSACleanup();
  }
  bool ok = false;
};

struct ownedSocket {
  explicit ownedSocket(SOCKET s) : s(s) {}
  ~ownedSocket() { close(); }
  void close() {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
  }
  SOCKET s;
};

SOCKADDR_IN loopbackPort(USHORT port) {
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bindTo(SOCKET s, const SOCKADDR_IN& a) {
  return bind(s, reinterpret_cast<const SOCKADDR*>(&a), sizeof a) == 0 ? 0 : WSAGetLastError();
}

TEST(WinsockBind, ServerClosedConnectionsDoNotHoldThePort) {
  started ws;
  ASSERT_TRUE(ws.ok);
  ownedSocket l(socket(AF_INET, SOCK_STREAM, 0));
  SOCKADDR_IN addr = loopbackPort(0);
  ASSERT_EQ(bindTo(l.s, addr), 0);
  ASSERT_EQ(listen(l.s, SOMAXCONN), 0);
  INT len = sizeof addr;
  ASSERT_EQ(getsockname(l.s, reinterpret_cast<SOCKADDR*>(&addr), &len), 0);

  // The server side closes first, so its end of the connection lingers.
  ownedSocket c(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(c.s, reinterpret_cast<SOCKADDR*>(&addr), sizeof addr), 0);
  ownedSocket a(accept(l.s, nullptr, nullptr));
  ASSERT_NE(a.s, INVALID_SOCKET);
  a.close();
  char buf[1];
  ASSERT_EQ(recv(c.s, buf, sizeof buf, 0), 0);
  c.close();
  l.close();

  ownedSocket again(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(bindTo(again.s, addr), 0);
  ASSERT_EQ(listen(again.s, SOMAXCONN), 0);
  ownedSocket rival(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(bindTo(rival.s, addr), 10048);  // WSAEADDRINUSE
}

}  // namespace
