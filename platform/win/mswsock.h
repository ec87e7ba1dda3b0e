// Message-based datagram I/O of Winsock: the message record with its
// control data, WSASendMsg, and WSARecvMsg, an extension function reached
// through WSAIoctl as on Windows. (The SDK spreads these over ws2def.h,
// winsock2.h and mswsock.h; here they sit together, away from the headers
// every socket user includes.)
#pragma once

#include "platform/win/winsock2.h"

#pragma push_macro("MSG_TRUNC")
#pragma push_macro("MSG_CTRUNC")
#pragma push_macro("MSG_BCAST")
#pragma push_macro("MSG_MCAST")
#undef MSG_TRUNC
#undef MSG_CTRUNC
#undef MSG_BCAST
#undef MSG_MCAST

namespace win {

// Gathered and scattered buffers, and the message record of WSASendMsg and
// WSARecvMsg with its control data.
struct WSABUF {
  ULONG len;
  CHAR* buf;
};
using LPWSABUF = WSABUF*;

struct WSAMSG {
  LPSOCKADDR name;  // the peer of an unconnected socket
  INT namelen;
  LPWSABUF lpBuffers;
  ULONG dwBufferCount;
  WSABUF Control;  // optional control messages, each a WSACMSGHDR and its data
  ULONG dwFlags;   // in: the call's flags; out, for a receive: MSG_TRUNC, MSG_CTRUNC...
};
using LPWSAMSG = WSAMSG*;

struct WSACMSGHDR {
  size_t cmsg_len;  // header and data, without the padding that follows
  INT cmsg_level;
  INT cmsg_type;
};
using LPWSACMSGHDR = WSACMSGHDR*;

// Control data is laid out at the natural alignment of 64-bit Windows (8).
inline constexpr size_t WSA_CMSGDATA_ALIGN(size_t length) {
  return (length + sizeof(ULONGLONG) - 1) & ~(sizeof(ULONGLONG) - 1);
}
inline constexpr size_t WSA_CMSGHDR_ALIGN(size_t length) {
  return (length + alignof(WSACMSGHDR) - 1) & ~(alignof(WSACMSGHDR) - 1);
}
inline constexpr size_t WSA_CMSG_LEN(size_t length) {
  return WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + length;
}
inline constexpr size_t WSA_CMSG_SPACE(size_t length) {
  return WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR) + WSA_CMSGHDR_ALIGN(length));
}
inline UCHAR* WSA_CMSG_DATA(LPWSACMSGHDR cmsg) {
  return reinterpret_cast<UCHAR*>(cmsg) + WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR));
}
inline LPWSACMSGHDR WSA_CMSG_FIRSTHDR(const WSAMSG* msg) {
  if (msg->Control.len < sizeof(WSACMSGHDR)) return nullptr;
  return reinterpret_cast<LPWSACMSGHDR>(msg->Control.buf);
}
// The message after cmsg, or null when the control buffer holds no more.
inline LPWSACMSGHDR WSA_CMSG_NXTHDR(const WSAMSG* msg, LPWSACMSGHDR cmsg) {
  if (cmsg == nullptr) return WSA_CMSG_FIRSTHDR(msg);
  CHAR* next = reinterpret_cast<CHAR*>(cmsg) + WSA_CMSGHDR_ALIGN(cmsg->cmsg_len);
  if (next + sizeof(WSACMSGHDR) > msg->Control.buf + msg->Control.len) return nullptr;
  return reinterpret_cast<LPWSACMSGHDR>(next);
}

// Flags WSARecvMsg returns in WSAMSG::dwFlags.
inline constexpr ULONG MSG_TRUNC = 0x0100;   // the datagram was longer than the buffers
inline constexpr ULONG MSG_CTRUNC = 0x0200;  // the control data was longer than its buffer
inline constexpr ULONG MSG_BCAST = 0x0400;
inline constexpr ULONG MSG_MCAST = 0x0800;

using LPWSAOVERLAPPED = LPOVERLAPPED;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes,
                                                    LPWSAOVERLAPPED overlapped, DWORD flags);

// Sends the gathered buffers of msg as one datagram to msg->name, or, with
// UDP_SEND_MSG_SIZE in force (the socket option, or a control message of
// that type carrying a DWORD), as datagrams of that size each, the last one
// shorter. Sets *bytesSent. Overlapped sends are not supported: overlapped
// and completion must be null (WSAEINVAL).
INT WSASendMsg(SOCKET s, LPWSAMSG msg, DWORD flags, LPDWORD bytesSent, LPWSAOVERLAPPED overlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
// Only SIO_GET_EXTENSION_FUNCTION_POINTER (mswsock.h), for WSARecvMsg; other
// codes fail with WSAEOPNOTSUPP. Without overlapped, like WSASendMsg.
INT WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
             LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);

inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;

// Receives one datagram into msg's buffers, its sender into msg->name and its
// control messages into msg->Control; sets *bytesReceived and msg->dwFlags.
// A datagram longer than the buffers fills them, sets MSG_TRUNC and fails
// with WSAEMSGSIZE. With UDP_RECV_MAX_COALESCED_SIZE in force one receive may
// hold several datagrams of one sender, each of the size a UDP_COALESCED_INFO
// control message gives (a DWORD), the last one shorter.
using LPFN_WSARECVMSG = INT (*)(SOCKET s, LPWSAMSG msg, LPDWORD bytesReceived,
                                LPWSAOVERLAPPED overlapped,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
inline constexpr GUID WSAID_WSARECVMSG = {
    0xf689d7c8, 0x6f1f, 0x436b, {0x8a, 0x53, 0xe5, 0x4f, 0xe3, 0x51, 0xc3, 0x22}};

}  // namespace win

#pragma pop_macro("MSG_MCAST")
#pragma pop_macro("MSG_BCAST")
#pragma pop_macro("MSG_CTRUNC")
#pragma pop_macro("MSG_TRUNC")
