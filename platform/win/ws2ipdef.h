// IPPROTO_UDP options and control messages of the Windows API subset: send
// segmentation and receive coalescing.
#pragma once

#include "platform/win/winsock2.h"

namespace win {

// DWORD: the size of each datagram a send is cut into; 0 (the default) sends
// each buffer as one datagram.
inline constexpr INT UDP_SEND_MSG_SIZE = 2;
// DWORD: the largest message that several received datagrams of one sender
// may be coalesced into; 0 (the default) coalesces none. Coalescing is
// allowed, never promised: the simulated host coalesces only for a limit of
// at least 65,535 bytes (the largest it forms), and for a smaller one turns
// coalescing off and reads the option back as 0.
inline constexpr INT UDP_RECV_MAX_COALESCED_SIZE = 3;
// The control message of a coalesced receive: a DWORD, the size of each
// datagram in it but the last.
inline constexpr INT UDP_COALESCED_INFO = 3;

// The typed forms of the UDP_SEND_MSG_SIZE and UDP_RECV_MAX_COALESCED_SIZE
// socket options (above); 0 or SOCKET_ERROR as setsockopt.
INT WSASetUdpSendMessageSize(SOCKET s, DWORD msgSize);
INT WSAGetUdpSendMessageSize(SOCKET s, DWORD* msgSize);
INT WSASetUdpRecvMaxCoalescedSize(SOCKET s, DWORD maxCoalescedMsgSize);
INT WSAGetUdpRecvMaxCoalescedSize(SOCKET s, DWORD* maxCoalescedMsgSize);

}  // namespace win
