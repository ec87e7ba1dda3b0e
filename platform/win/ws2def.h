// Socket address records of the Windows API subset, under their SDK names.
//
// The address-family constants are the host's own AF_UNSPEC, AF_INET and
// AF_INET6 macros (Linux spells AF_INET6 as 10, Windows as 23); every call of
// the simulated host accepts both values for IPv6 and reports AF_INET6 as the
// host spells it, so code that compares against AF_INET6 works either way.
#pragma once

#include <sys/socket.h>

#include "platform/win/windows_base.h"

namespace win {

using ADDRESS_FAMILY = uint16_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using UINT8 = uint8_t;
using CHAR = char;
using PULONG = ULONG*;
using PDWORD = DWORD*;

// Windows' number for IPv6, accepted wherever a family is taken.
inline constexpr ADDRESS_FAMILY AF_INET6_WINDOWS = 23;

struct IN_ADDR {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;  // network byte order
  } S_un;
};

struct IN6_ADDR {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
};

struct SCOPE_ID {
  ULONG Value;
};

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};
using PSOCKADDR = SOCKADDR*;
using LPSOCKADDR = SOCKADDR*;

struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network byte order
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
};

struct SOCKADDR_IN6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;  // network byte order
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  union {
    ULONG sin6_scope_id;
    SCOPE_ID sin6_scope_struct;
  };
};

union SOCKADDR_INET {
  SOCKADDR_IN Ipv4;
  SOCKADDR_IN6 Ipv6;
  ADDRESS_FAMILY si_family;
};
using PSOCKADDR_INET = SOCKADDR_INET*;

struct SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
};

}  // namespace win
