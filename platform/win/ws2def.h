// Socket address records and address families of the Windows API subset,
// under their SDK names and with Windows' numbers (AF_INET6 is 23).
//
// The names live in namespace win. The simulated host also sees the Linux
// headers, whose macros share these names; the declarations below hold
// either way; where those macros may be in force, Windows' numbers are spelt
// AF_INET_WINDOWS and AF_INET6_WINDOWS.
#pragma once

#include "platform/win/windows_base.h"

#pragma push_macro("AF_UNSPEC")
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6

namespace win {

using ADDRESS_FAMILY = uint16_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using UINT8 = uint8_t;
using CHAR = char;
using PULONG = ULONG*;
using PDWORD = DWORD*;

inline constexpr ADDRESS_FAMILY AF_UNSPEC = 0;
inline constexpr ADDRESS_FAMILY AF_INET = 2;
inline constexpr ADDRESS_FAMILY AF_INET6 = 23;
// The same numbers under names no Linux macro shadows, for headers that a
// file seeing the Linux headers (a test, the simulated host) includes too.
inline constexpr ADDRESS_FAMILY AF_INET_WINDOWS = 2;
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

// Room for any address.
struct SOCKADDR_STORAGE {
  ADDRESS_FAMILY ss_family;
  CHAR ss_pad1[6];
  LONGLONG ss_align;
  CHAR ss_pad2[112];
};
using PSOCKADDR_STORAGE = SOCKADDR_STORAGE*;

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

#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_INET")
#pragma pop_macro("AF_UNSPEC")
