// WSASendMsg and WSARecvMsg of the simulated host on loopback: a segmented
// send arrives as its datagrams, or coalesced with their size named, and a
// datagram longer than the buffers is reported cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/mswsock.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2ipdef.h"
#include "platform/win/ws2tcpip.h"

namespace {

using namespace win;

struct received {
  std::string bytes;
  DWORD coalesced = 0;  // the UDP_COALESCED_INFO size, 0 without one
  ULONG flags = 0;
  INT rc = 0;
  INT error = 0;
};

class WinsockMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : open_) closesocket(s);
    WSACleanup();
  }
  // A UDP socket on 127.0.0.1, its address in out.
  SOCKET udp(SOCKADDR_IN& out) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    open_.push_back(s);
    out = {};
    out.sin_family = AF_INET;
    out.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&out), sizeof out), 0);
    INT len = sizeof out;
    EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&out), &len), 0);
    return s;
  }
  static LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
    LPFN_WSARECVMSG fn = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got,
                       nullptr, nullptr),
              0);
    return fn;
  }
  // Sends the buffers as one message; segment 0 sends no control data.
  static INT sendMessage(SOCKET s, const SOCKADDR_IN& to, std::vector<std::string>& parts,
                         DWORD segment) {
    std::vector<WSABUF> bufs;
    for (auto& p : parts) bufs.push_back({static_cast<ULONG>(p.size()), p.data()});
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG m{};
    m.name = reinterpret_cast<SOCKADDR*>(const_cast<SOCKADDR_IN*>(&to));
    m.namelen = sizeof to;
    m.lpBuffers = bufs.data();
    m.dwBufferCount = static_cast<ULONG>(bufs.size());
    if (segment) {
      m.Control = {sizeof control, control};
      auto* c = WSA_CMSG_FIRSTHDR(&m);
      c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEND_MSG_SIZE;
      std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof segment);
    }
    DWORD sent = 0;
    return WSASendMsg(s, &m, 0, &sent, nullptr, nullptr);
  }
  static received receive(SOCKET s, size_t room) {
    std::vector<char> buf(room);
    WSABUF b{static_cast<ULONG>(room), buf.data()};
    alignas(WSACMSGHDR) char control[64];
    SOCKADDR_STORAGE from{};
    WSAMSG m{};
    m.name = reinterpret_cast<SOCKADDR*>(&from);
    m.namelen = sizeof from;
    m.lpBuffers = &b;
    m.dwBufferCount = 1;
    m.Control = {sizeof control, control};
    DWORD got = 0;
    received r;
    r.rc = recvMsgOf(s)(s, &m, &got, nullptr, nullptr);
    r.error = r.rc ? WSAGetLastError() : 0;
    r.bytes.assign(buf.data(), got);
    r.flags = m.dwFlags;
    for (auto* c = WSA_CMSG_FIRSTHDR(&m); c; c = WSA_CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO)
        std::memcpy(&r.coalesced, WSA_CMSG_DATA(c), sizeof r.coalesced);
    return r;
  }
  std::vector<SOCKET> open_;
};

TEST_F(WinsockMessages, ASegmentedSendArrivesAsItsDatagramsOrCoalesced) {
  std::vector<std::string> parts{std::string(100, 'a'), std::string(100, 'b'),
                                 std::string(100, 'c'), std::string(50, 'd')};
  std::string all;
  for (auto& p : parts) all += p;
  struct row {
    const char* name;
    DWORD coalesce;
    std::vector<received> want;
  } rows[] = {
      {"without coalescing", 0, {{parts[0]}, {parts[1]}, {parts[2]}, {parts[3]}}},
      {"coalesced", 65535, {{all, 100}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SOCKADDR_IN a, b;
    SOCKET sa = udp(a), sb = udp(b);
    ASSERT_EQ(WSASetUdpRecvMaxCoalescedSize(sb, r.coalesce), 0);
    ASSERT_EQ(sendMessage(sa, b, parts, 100), 0) << WSAGetLastError();
    for (auto& w : r.want) {
      received got = receive(sb, 65535);
      EXPECT_EQ(got.rc, 0);
      EXPECT_EQ(got.bytes, w.bytes);
      EXPECT_EQ(got.coalesced, w.coalesced);
      EXPECT_EQ(got.flags, 0u);
    }
  }
}

TEST_F(WinsockMessages, TheUdpOptionsReadBackAsTheHostKeepsThem) {
  SOCKADDR_IN a;
  SOCKET s = udp(a);
  struct row {
    DWORD set, want;
  } coalesce[] = {{65535, 65535}, {0, 0}, {4096, 0}, {70000, 65535}};
  for (auto& r : coalesce) {
    ASSERT_EQ(WSASetUdpRecvMaxCoalescedSize(s, r.set), 0);
    DWORD got = 1;
    ASSERT_EQ(WSAGetUdpRecvMaxCoalescedSize(s, &got), 0);
    EXPECT_EQ(got, r.want) << r.set;
  }
  ASSERT_EQ(WSASetUdpSendMessageSize(s, 1200), 0);
  DWORD got = 0;
  ASSERT_EQ(WSAGetUdpSendMessageSize(s, &got), 0);
  EXPECT_EQ(got, 1200u);
}

TEST_F(WinsockMessages, TheSocketOptionSegmentsAPlainSend) {
  SOCKADDR_IN a, b;
  SOCKET sa = udp(a), sb = udp(b);
  ASSERT_EQ(WSASetUdpSendMessageSize(sa, 3), 0);
  std::vector<std::string> whole{"abcdefgh"};
  ASSERT_EQ(sendMessage(sa, b, whole, 0), 0) << WSAGetLastError();
  for (const char* want : {"abc", "def", "gh"}) EXPECT_EQ(receive(sb, 100).bytes, want);
}

TEST_F(WinsockMessages, ADatagramLongerThanTheBuffersIsCutShortAndSaysSo) {
  SOCKADDR_IN a, b;
  SOCKET sa = udp(a), sb = udp(b);
  std::vector<std::string> one{"0123456789"};
  ASSERT_EQ(sendMessage(sa, b, one, 0), 0);
  received got = receive(sb, 4);
  EXPECT_EQ(got.rc, SOCKET_ERROR);
  EXPECT_EQ(got.error, static_cast<INT>(WSAEMSGSIZE));
  EXPECT_EQ(got.bytes, "0123");
  EXPECT_EQ(got.flags & MSG_TRUNC, MSG_TRUNC);
}

TEST_F(WinsockMessages, OnlyTheReceiveExtensionIsHandedOut) {
  SOCKADDR_IN a;
  SOCKET s = udp(a);
  GUID other = WSAID_WSARECVMSG;
  other.Data1 ^= 1;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD got = 0;
  EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &other, sizeof other, &fn, sizeof fn,
                     &got, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<INT>(WSAEINVAL));
  EXPECT_EQ(WSAIoctl(s, 0x12345678, nullptr, 0, nullptr, 0, &got, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), static_cast<INT>(WSAEOPNOTSUPP));
}

}  // namespace
