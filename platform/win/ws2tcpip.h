// Winsock's address conversions and the resolver's getaddrinfo.
#pragma once

#include "platform/win/winsock2.h"

#pragma push_macro("INET_ADDRSTRLEN")
#pragma push_macro("INET6_ADDRSTRLEN")
#pragma push_macro("AI_PASSIVE")
#pragma push_macro("AI_CANONNAME")
#pragma push_macro("AI_NUMERICHOST")
#pragma push_macro("AI_ADDRCONFIG")
#undef INET_ADDRSTRLEN
#undef INET6_ADDRSTRLEN
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef AI_ADDRCONFIG

namespace win {

using PCSTR = const char*;
using PSTR = char*;

inline constexpr size_t INET_ADDRSTRLEN = 22;
inline constexpr size_t INET6_ADDRSTRLEN = 65;

inline constexpr INT AI_PASSIVE = 0x01;
inline constexpr INT AI_CANONNAME = 0x02;
inline constexpr INT AI_NUMERICHOST = 0x04;
inline constexpr INT AI_ADDRCONFIG = 0x0400;

struct ADDRINFOA {
  INT ai_flags;
  INT ai_family;
  INT ai_socktype;
  INT ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};
using PADDRINFOA = ADDRINFOA*;

// 1 when text is an address of the family, 0 when not, -1 with
// WSAEAFNOSUPPORT for another family. Need no WSAStartup.
INT inet_pton(INT family, PCSTR text, void* addr);
// Null with WSAEAFNOSUPPORT or WSAEINVAL (buffer too small).
PCSTR inet_ntop(INT family, const void* addr, PSTR buffer, size_t size);

// Returns 0 or the error (WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN,
// WSANO_RECOVERY, WSAEAFNOSUPPORT...), also set as the last error. The list
// is freed with freeaddrinfo. The call blocks until the host's resolver
// answers.
INT getaddrinfo(PCSTR nodeName, PCSTR serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA info);

}  // namespace win

#pragma pop_macro("AI_ADDRCONFIG")
#pragma pop_macro("AI_NUMERICHOST")
#pragma pop_macro("AI_CANONNAME")
#pragma pop_macro("AI_PASSIVE")
#pragma pop_macro("INET6_ADDRSTRLEN")
#pragma pop_macro("INET_ADDRSTRLEN")
