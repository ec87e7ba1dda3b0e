// Winsock's address conversions and the name resolution calls (getaddrinfo,
// GetAddrInfoExW), answered by the host's DNS client.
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

// Returns 0 or the error, also set as the last error: WSAHOST_NOT_FOUND (no
// such name, or no DNS server to ask), WSANO_DATA (the name has no address
// of the family), WSATRY_AGAIN (no server answered, or all failed),
// WSATYPE_NOT_FOUND (a service that is no port number), WSAEAFNOSUPPORT.
// The list is freed with freeaddrinfo. Blocks until the DNS client answers.
INT getaddrinfo(PCSTR nodeName, PCSTR serviceName, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA info);

inline constexpr DWORD NS_ALL = 0;
inline constexpr DWORD NS_DNS = 12;
inline constexpr DWORD WSA_IO_PENDING = 997;
inline constexpr DWORD WSA_INVALID_HANDLE = 6;
inline constexpr DWORD WSA_E_CANCELLED = 10111;

using LPGUID = GUID*;
using LPHANDLE = HANDLE*;

struct timeval {
  LONG tv_sec;
  LONG tv_usec;
};

struct ADDRINFOEXW {
  INT ai_flags;
  INT ai_family;
  INT ai_socktype;
  INT ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  SOCKADDR* ai_addr;
  void* ai_blob;
  size_t ai_bloblen;
  LPGUID ai_provider;
  ADDRINFOEXW* ai_next;
};
using PADDRINFOEXW = ADDRINFOEXW*;

using LPLOOKUPSERVICE_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes,
                                                    LPOVERLAPPED overlapped);

// Without overlapped: blocks and returns 0 or the error of getaddrinfo;
// timeout must then be null (WSAEINVAL). With overlapped: returns
// WSA_IO_PENDING at once and sets *handle for GetAddrInfoExCancel; when the
// lookup ends *result is set, overlapped->Internal holds the code (read it
// with GetAddrInfoExOverlappedResult), and the completion routine runs on
// another thread, or else overlapped->hEvent is set. A timeout ends the
// lookup with WSAETIMEDOUT; a cancel with WSA_E_CANCELLED. Only NS_ALL and
// NS_DNS, without a provider.
INT GetAddrInfoExW(PCWSTR name, PCWSTR serviceName, DWORD nameSpace, LPGUID nspId,
                   const ADDRINFOEXW* hints, PADDRINFOEXW* result, timeval* timeout,
                   LPOVERLAPPED overlapped, LPLOOKUPSERVICE_COMPLETION_ROUTINE completionRoutine,
                   LPHANDLE handle);
// WSA_INVALID_HANDLE when the lookup has already ended.
INT GetAddrInfoExCancel(LPHANDLE handle);
// WSAEINPROGRESS while the lookup runs, else its code.
INT GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped);
void FreeAddrInfoExW(PADDRINFOEXW info);

}  // namespace win

#pragma pop_macro("AI_ADDRCONFIG")
#pragma pop_macro("AI_NUMERICHOST")
#pragma pop_macro("AI_CANONNAME")
#pragma pop_macro("AI_PASSIVE")
#pragma pop_macro("INET6_ADDRSTRLEN")
#pragma pop_macro("INET_ADDRSTRLEN")
