// Winsock: sockets under their SDK names, numbers and error codes.
//
// A SOCKET of the simulated host is the descriptor of a real socket of the
// host, so a socket may be handed to a library that takes one (libcurl,
// OpenSSL). Sockets are not inherited by child processes. Sends never raise
// a signal; a send on a connection the peer has reset fails with
// WSAECONNRESET.
//
// The Linux headers that the simulated host also sees define macros under
// many of these names; the declarations below hold either way (see ws2def.h).
#pragma once

#include "platform/win/ws2def.h"

#pragma push_macro("INVALID_SOCKET")
#pragma push_macro("SOCKET_ERROR")
#pragma push_macro("SOCK_STREAM")
#pragma push_macro("SOCK_DGRAM")
#pragma push_macro("SOCK_RAW")
#pragma push_macro("IPPROTO_IP")
#pragma push_macro("IPPROTO_TCP")
#pragma push_macro("IPPROTO_UDP")
#pragma push_macro("IPPROTO_IPV6")
#pragma push_macro("SOL_SOCKET")
#pragma push_macro("SO_REUSEADDR")
#pragma push_macro("SO_KEEPALIVE")
#pragma push_macro("SO_BROADCAST")
#pragma push_macro("SO_LINGER")
#pragma push_macro("SO_SNDBUF")
#pragma push_macro("SO_RCVBUF")
#pragma push_macro("SO_SNDTIMEO")
#pragma push_macro("SO_RCVTIMEO")
#pragma push_macro("SO_ERROR")
#pragma push_macro("SO_TYPE")
#pragma push_macro("TCP_NODELAY")
#pragma push_macro("IP_TTL")
#pragma push_macro("IP_UNICAST_IF")
#pragma push_macro("IPV6_V6ONLY")
#pragma push_macro("IPV6_UNICAST_IF")
#pragma push_macro("MSG_OOB")
#pragma push_macro("MSG_PEEK")
#pragma push_macro("MSG_DONTROUTE")
#pragma push_macro("MSG_WAITALL")
#pragma push_macro("SD_RECEIVE")
#pragma push_macro("SD_SEND")
#pragma push_macro("SD_BOTH")
#pragma push_macro("SOMAXCONN")
#pragma push_macro("FIONREAD")
#pragma push_macro("FIONBIO")
#pragma push_macro("POLLRDNORM")
#pragma push_macro("POLLRDBAND")
#pragma push_macro("POLLIN")
#pragma push_macro("POLLPRI")
#pragma push_macro("POLLWRNORM")
#pragma push_macro("POLLOUT")
#pragma push_macro("POLLWRBAND")
#pragma push_macro("POLLERR")
#pragma push_macro("POLLHUP")
#pragma push_macro("POLLNVAL")
#pragma push_macro("INADDR_ANY")
#pragma push_macro("INADDR_LOOPBACK")
#pragma push_macro("INADDR_NONE")
#pragma push_macro("htons")
#pragma push_macro("htonl")
#pragma push_macro("ntohs")
#pragma push_macro("ntohl")
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOCK_RAW
#undef IPPROTO_IP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef IPPROTO_IPV6
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef IP_TTL
#undef IP_UNICAST_IF
#undef IPV6_V6ONLY
#undef IPV6_UNICAST_IF
#undef MSG_OOB
#undef MSG_PEEK
#undef MSG_DONTROUTE
#undef MSG_WAITALL
#undef SD_RECEIVE
#undef SD_SEND
#undef SD_BOTH
#undef SOMAXCONN
#undef FIONREAD
#undef FIONBIO
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLIN
#undef POLLPRI
#undef POLLWRNORM
#undef POLLOUT
#undef POLLWRBAND
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_NONE
#undef htons
#undef htonl
#undef ntohs
#undef ntohl

namespace win {

using UINT_PTR = uintptr_t;
using SOCKET = UINT_PTR;
using SHORT = int16_t;
using u_long = ULONG;
using u_short = USHORT;
using GROUP = UINT;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
// The same value under a name no macro of another library shadows, for
// headers that such a file includes too.
inline constexpr SOCKET INVALID_SOCKET_WINDOWS = ~SOCKET{0};
inline constexpr INT SOCKET_ERROR = -1;

// Socket types.
inline constexpr INT SOCK_STREAM = 1;
inline constexpr INT SOCK_DGRAM = 2;
inline constexpr INT SOCK_RAW = 3;

// Protocols, and the option levels they name.
inline constexpr INT IPPROTO_IP = 0;
inline constexpr INT IPPROTO_TCP = 6;
inline constexpr INT IPPROTO_UDP = 17;
inline constexpr INT IPPROTO_IPV6 = 41;
inline constexpr INT SOL_SOCKET = 0xffff;

// SOL_SOCKET options.
inline constexpr INT SO_REUSEADDR = 0x0004;
inline constexpr INT SO_KEEPALIVE = 0x0008;
inline constexpr INT SO_BROADCAST = 0x0020;
inline constexpr INT SO_LINGER = 0x0080;
inline constexpr INT SO_SNDBUF = 0x1001;
inline constexpr INT SO_RCVBUF = 0x1002;
inline constexpr INT SO_SNDTIMEO = 0x1005;
inline constexpr INT SO_RCVTIMEO = 0x1006;
inline constexpr INT SO_ERROR = 0x1007;
inline constexpr INT SO_TYPE = 0x1008;

// IPPROTO_TCP options.
inline constexpr INT TCP_NODELAY = 0x0001;

// IPPROTO_IP and IPPROTO_IPV6 options.
inline constexpr INT IP_TTL = 4;
inline constexpr INT IP_UNICAST_IF = 31;
inline constexpr INT IPV6_V6ONLY = 27;
inline constexpr INT IPV6_UNICAST_IF = 31;

// send and recv flags.
inline constexpr INT MSG_OOB = 0x1;
inline constexpr INT MSG_PEEK = 0x2;
inline constexpr INT MSG_DONTROUTE = 0x4;
inline constexpr INT MSG_WAITALL = 0x8;

// shutdown directions.
inline constexpr INT SD_RECEIVE = 0;
inline constexpr INT SD_SEND = 1;
inline constexpr INT SD_BOTH = 2;
inline constexpr INT SOMAXCONN = 0x7fffffff;

// ioctlsocket commands.
inline constexpr LONG FIONREAD = 0x4004667F;
inline constexpr LONG FIONBIO = static_cast<LONG>(0x8004667E);

// WSAPoll events.
inline constexpr SHORT POLLRDNORM = 0x0100;
inline constexpr SHORT POLLRDBAND = 0x0200;
inline constexpr SHORT POLLIN = POLLRDNORM | POLLRDBAND;
inline constexpr SHORT POLLPRI = 0x0400;
inline constexpr SHORT POLLWRNORM = 0x0010;
inline constexpr SHORT POLLOUT = POLLWRNORM;
inline constexpr SHORT POLLWRBAND = 0x0020;
inline constexpr SHORT POLLERR = 0x0001;
inline constexpr SHORT POLLHUP = 0x0002;
inline constexpr SHORT POLLNVAL = 0x0004;

// Addresses, in host byte order.
inline constexpr ULONG INADDR_ANY = 0x00000000;
inline constexpr ULONG INADDR_LOOPBACK = 0x7f000001;
inline constexpr ULONG INADDR_NONE = 0xffffffff;

// WSAGetLastError codes.
constexpr DWORD WSAEINTR = 10004;
constexpr DWORD WSAEBADF = 10009;
constexpr DWORD WSAEACCES = 10013;
constexpr DWORD WSAEFAULT = 10014;
constexpr DWORD WSAEINVAL = 10022;
constexpr DWORD WSAEMFILE = 10024;
constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAEINPROGRESS = 10036;
constexpr DWORD WSAEALREADY = 10037;
constexpr DWORD WSAENOTSOCK = 10038;
constexpr DWORD WSAEDESTADDRREQ = 10039;
constexpr DWORD WSAEMSGSIZE = 10040;
constexpr DWORD WSAEPROTOTYPE = 10041;
constexpr DWORD WSAENOPROTOOPT = 10042;
constexpr DWORD WSAEPROTONOSUPPORT = 10043;
constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAEADDRINUSE = 10048;
constexpr DWORD WSAEADDRNOTAVAIL = 10049;
constexpr DWORD WSAENETDOWN = 10050;
constexpr DWORD WSAENETUNREACH = 10051;
constexpr DWORD WSAENETRESET = 10052;
constexpr DWORD WSAECONNABORTED = 10053;
constexpr DWORD WSAECONNRESET = 10054;
constexpr DWORD WSAENOBUFS = 10055;
constexpr DWORD WSAEISCONN = 10056;
constexpr DWORD WSAENOTCONN = 10057;
constexpr DWORD WSAESHUTDOWN = 10058;
constexpr DWORD WSAETIMEDOUT = 10060;
constexpr DWORD WSAECONNREFUSED = 10061;
constexpr DWORD WSAEHOSTDOWN = 10064;
constexpr DWORD WSAEHOSTUNREACH = 10065;
constexpr DWORD WSASYSNOTREADY = 10091;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;
constexpr DWORD WSATYPE_NOT_FOUND = 10109;
constexpr DWORD WSAHOST_NOT_FOUND = 11001;
constexpr DWORD WSATRY_AGAIN = 11002;
constexpr DWORD WSANO_RECOVERY = 11003;
constexpr DWORD WSANO_DATA = 11004;

constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

struct WSAPOLLFD {
  SOCKET fd;
  SHORT events;
  SHORT revents;
};
using LPWSAPOLLFD = WSAPOLLFD*;

struct LINGER {
  u_short l_onoff;
  u_short l_linger;
};

// Version 2.2 only; every other call but the address conversions fails with
// WSANOTINITIALISED until it has run. Each start is matched by a cleanup.
INT WSAStartup(WORD versionRequested, LPWSADATA data);
INT WSACleanup();
// The calling thread's last error (the same slot as GetLastError).
INT WSAGetLastError();
void WSASetLastError(INT error);

SOCKET socket(INT af, INT type, INT protocol);
// The protocol information and group are not supported (null and 0).
SOCKET WSASocketW(INT af, INT type, INT protocol, LPWSAPROTOCOL_INFOW protocolInfo, GROUP g,
                  DWORD flags);
INT closesocket(SOCKET s);
INT bind(SOCKET s, const SOCKADDR* name, INT namelen);
// On a non-blocking socket a connect under way fails with WSAEWOULDBLOCK;
// WSAPoll reports it writable once done, and SO_ERROR tells how it ended.
INT connect(SOCKET s, const SOCKADDR* name, INT namelen);
INT listen(SOCKET s, INT backlog);
// The new socket is non-blocking when the listening one is, as on Windows.
SOCKET accept(SOCKET s, SOCKADDR* addr, INT* addrlen);
INT send(SOCKET s, const char* buf, INT len, INT flags);
INT recv(SOCKET s, char* buf, INT len, INT flags);
INT sendto(SOCKET s, const char* buf, INT len, INT flags, const SOCKADDR* to, INT tolen);
INT recvfrom(SOCKET s, char* buf, INT len, INT flags, SOCKADDR* from, INT* fromlen);
INT shutdown(SOCKET s, INT how);
// A timeout below 0 waits without a limit. Entries set to INVALID_SOCKET are
// skipped.
INT WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);
INT ioctlsocket(SOCKET s, LONG cmd, u_long* argp);
// SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of milliseconds; IP_UNICAST_IF
// takes an interface index in network byte order, IPV6_UNICAST_IF in host
// byte order. A socket bound to an interface so (UDP or TCP) sends through
// it alone: where that interface has no route to the destination, connect,
// send and sendto fail with WSAENETUNREACH and nothing is sent.
INT setsockopt(SOCKET s, INT level, INT optname, const char* optval, INT optlen);
INT getsockopt(SOCKET s, INT level, INT optname, char* optval, INT* optlen);
INT getsockname(SOCKET s, SOCKADDR* name, INT* namelen);
INT getpeername(SOCKET s, SOCKADDR* name, INT* namelen);

inline constexpr u_short htons(u_short v) {
  return static_cast<u_short>((v << 8) | (v >> 8));
}
inline constexpr u_short ntohs(u_short v) {
  return htons(v);
}
inline constexpr u_long htonl(u_long v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
inline constexpr u_long ntohl(u_long v) {
  return htonl(v);
}

}  // namespace win

#pragma pop_macro("ntohl")
#pragma pop_macro("ntohs")
#pragma pop_macro("htonl")
#pragma pop_macro("htons")
#pragma pop_macro("INADDR_NONE")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("POLLNVAL")
#pragma pop_macro("POLLHUP")
#pragma pop_macro("POLLERR")
#pragma pop_macro("POLLWRBAND")
#pragma pop_macro("POLLOUT")
#pragma pop_macro("POLLWRNORM")
#pragma pop_macro("POLLPRI")
#pragma pop_macro("POLLIN")
#pragma pop_macro("POLLRDBAND")
#pragma pop_macro("POLLRDNORM")
#pragma pop_macro("FIONBIO")
#pragma pop_macro("FIONREAD")
#pragma pop_macro("SOMAXCONN")
#pragma pop_macro("SD_BOTH")
#pragma pop_macro("SD_SEND")
#pragma pop_macro("SD_RECEIVE")
#pragma pop_macro("MSG_WAITALL")
#pragma pop_macro("MSG_DONTROUTE")
#pragma pop_macro("MSG_PEEK")
#pragma pop_macro("MSG_OOB")
#pragma pop_macro("IPV6_UNICAST_IF")
#pragma pop_macro("IPV6_V6ONLY")
#pragma pop_macro("IP_UNICAST_IF")
#pragma pop_macro("IP_TTL")
#pragma pop_macro("TCP_NODELAY")
#pragma pop_macro("SO_TYPE")
#pragma pop_macro("SO_ERROR")
#pragma pop_macro("SO_RCVTIMEO")
#pragma pop_macro("SO_SNDTIMEO")
#pragma pop_macro("SO_RCVBUF")
#pragma pop_macro("SO_SNDBUF")
#pragma pop_macro("SO_LINGER")
#pragma pop_macro("SO_BROADCAST")
#pragma pop_macro("SO_KEEPALIVE")
#pragma pop_macro("SO_REUSEADDR")
#pragma pop_macro("SOL_SOCKET")
#pragma pop_macro("IPPROTO_IPV6")
#pragma pop_macro("IPPROTO_UDP")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("IPPROTO_IP")
#pragma pop_macro("SOCK_RAW")
#pragma pop_macro("SOCK_DGRAM")
#pragma pop_macro("SOCK_STREAM")
#pragma pop_macro("SOCKET_ERROR")
#pragma pop_macro("INVALID_SOCKET")
