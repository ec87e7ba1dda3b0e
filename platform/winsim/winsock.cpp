// Winsock on the simulated host: each SOCKET is the descriptor of a real
// Linux socket. Families, levels, options, flags, poll events and errors are
// translated at this boundary; addresses share their layout with Linux's and
// only change their family number.
#include "platform/win/winsock2.h"
#include "platform/win/ws2ipdef.h"
#include "platform/win/ws2tcpip.h"

// Windows' numbers, taken before the Linux headers define macros under the
// same names.
namespace winsim::ws {
enum : int {
  afInet = win::AF_INET,
  afInet6 = win::AF_INET6,
  solSocket = win::SOL_SOCKET,
  soReuseAddr = win::SO_REUSEADDR,
  soKeepAlive = win::SO_KEEPALIVE,
  soBroadcast = win::SO_BROADCAST,
  soLinger = win::SO_LINGER,
  soSndBuf = win::SO_SNDBUF,
  soRcvBuf = win::SO_RCVBUF,
  soSndTimeo = win::SO_SNDTIMEO,
  soRcvTimeo = win::SO_RCVTIMEO,
  soError = win::SO_ERROR,
  soType = win::SO_TYPE,
  ipprotoIp = win::IPPROTO_IP,
  ipprotoTcp = win::IPPROTO_TCP,
  ipprotoIpv6 = win::IPPROTO_IPV6,
  ipprotoUdp = win::IPPROTO_UDP,
  udpSendMsgSize = win::UDP_SEND_MSG_SIZE,
  udpRecvMaxCoalescedSize = win::UDP_RECV_MAX_COALESCED_SIZE,
  tcpNoDelay = win::TCP_NODELAY,
  ipTtl = win::IP_TTL,
  ipUnicastIf = win::IP_UNICAST_IF,
  ipv6V6Only = win::IPV6_V6ONLY,
  ipv6UnicastIf = win::IPV6_UNICAST_IF,
  msgOob = win::MSG_OOB,
  msgPeek = win::MSG_PEEK,
  msgDontRoute = win::MSG_DONTROUTE,
  msgWaitAll = win::MSG_WAITALL,
  pollRdNorm = win::POLLRDNORM,
  pollRdBand = win::POLLRDBAND,
  pollPri = win::POLLPRI,
  pollWrNorm = win::POLLWRNORM,
  pollWrBand = win::POLLWRBAND,
  pollErr = win::POLLERR,
  pollHup = win::POLLHUP,
  pollNval = win::POLLNVAL,
  aiPassive = win::AI_PASSIVE,
  aiCanonName = win::AI_CANONNAME,
  aiNumericHost = win::AI_NUMERICHOST,
  aiAddrConfig = win::AI_ADDRCONFIG,
};
constexpr win::LONG fionbio = win::FIONBIO;
constexpr win::LONG fionread = win::FIONREAD;
constexpr win::SOCKET invalidSocket = win::INVALID_SOCKET;
}  // namespace winsim::ws

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/winsim/winsock_bound_route.h"
#include "platform/winsim/winsock_boundary.h"
#include "platform/winsim/winsock_errors.h"

namespace winsim {

using win::INT;
using win::SOCKET;

INT failWith(win::DWORD code) {
  win::SetLastError(code);
  return -1;
}
INT failErrno() {
  return failWith(wsaErrorFromErrno(errno));
}

// The descriptor of a socket, or -1 with WSAENOTSOCK set.
int fdOf(SOCKET s) {
  if (!winsockReady()) return -1;
  if (s == ws::invalidSocket || s > static_cast<SOCKET>(INT32_MAX)) {
    win::SetLastError(win::WSAENOTSOCK);
    return -1;
  }
  return static_cast<int>(s);
}

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO ran out reports a
// timeout, as Windows does; Linux says "again".
INT failIo(int fd) {
  int e = errno;
  if ((e == EAGAIN || e == EWOULDBLOCK) && !(::fcntl(fd, F_GETFL) & O_NONBLOCK)) {
    return failWith(win::WSAETIMEDOUT);
  }
  return failWith(wsaErrorFromErrno(e));
}

int hostFamily(int family) {
  if (family == ws::afInet) return AF_INET;
  if (family == ws::afInet6 || family == AF_INET6) return AF_INET6;
  if (family == 0) return AF_UNSPEC;
  return -1;
}
int winFamily(int family) {
  return family == AF_INET6 ? ws::afInet6 : family;
}

// A Windows address as the host's, checked for its family and length.
bool toHost(const win::SOCKADDR* sa, INT len, sockaddr_storage& out, socklen_t& outLen) {
  if (sa == nullptr || len < static_cast<INT>(sizeof(sa_family_t)) ||
      len > static_cast<INT>(sizeof out)) {
    win::SetLastError(win::WSAEFAULT);
    return false;
  }
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, sa, static_cast<size_t>(len));
  int f = hostFamily(sa->sa_family);
  size_t need = f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (f != AF_INET && f != AF_INET6) {
    win::SetLastError(win::WSAEAFNOSUPPORT);
    return false;
  }
  if (static_cast<size_t>(len) < need) {
    win::SetLastError(win::WSAEFAULT);
    return false;
  }
  out.ss_family = static_cast<sa_family_t>(f);
  outLen = static_cast<socklen_t>(need);
  return true;
}

// A host address into the caller's buffer; len holds its size and receives
// the address's.
bool fromHost(const sockaddr_storage& in, socklen_t inLen, win::SOCKADDR* sa, INT* len) {
  if (sa == nullptr || len == nullptr) return true;  // the caller wants none
  if (*len < static_cast<INT>(inLen)) {
    win::SetLastError(win::WSAEFAULT);
    return false;
  }
  std::memcpy(sa, &in, inLen);
  sa->sa_family = static_cast<win::ADDRESS_FAMILY>(winFamily(in.ss_family));
  *len = static_cast<INT>(inLen);
  return true;
}

int hostMsgFlags(INT flags, bool& ok) {
  int known = ws::msgOob | ws::msgPeek | ws::msgDontRoute | ws::msgWaitAll;
  ok = (flags & ~known) == 0;
  int out = MSG_NOSIGNAL;
  if (flags & ws::msgOob) out |= MSG_OOB;
  if (flags & ws::msgPeek) out |= MSG_PEEK;
  if (flags & ws::msgDontRoute) out |= MSG_DONTROUTE;
  if (flags & ws::msgWaitAll) out |= MSG_WAITALL;
  return out;
}

namespace {

short hostEvents(short events) {
  short out = 0;
  if (events & ws::pollRdNorm) out |= POLLIN;
  if (events & ws::pollRdBand) out |= POLLRDBAND;
  if (events & ws::pollPri) out |= POLLPRI;
  if (events & ws::pollWrNorm) out |= POLLOUT;
  if (events & ws::pollWrBand) out |= POLLWRBAND;
  return out;
}

// Only what was asked for comes back, and the conditions that need no asking.
short winEvents(short revents, short asked) {
  short out = 0;
  if (revents & POLLIN) out |= ws::pollRdNorm;
  if (revents & POLLRDBAND) out |= ws::pollRdBand;
  if (revents & POLLPRI) out |= ws::pollPri;
  if (revents & POLLOUT) out |= ws::pollWrNorm;
  if (revents & POLLWRBAND) out |= ws::pollWrBand;
  out = static_cast<short>(out & asked);
  if (revents & POLLERR) out |= ws::pollErr;
  if (revents & POLLHUP) out |= ws::pollHup;
  if (revents & POLLNVAL) out |= ws::pollNval;
  return out;
}

constexpr win::DWORD kCoalescedMax = 65535;

struct option {
  int level = -1;
  int name = -1;
  enum kind {
    integer,
    millis,
    linger,
    ifindexNet,
    ifindexHost,
    error,
    coalesceLimit
  } how = integer;
};

bool hostOption(INT level, INT name, option& out) {
  auto set = [&](int l, int n, option::kind k = option::integer) {
    out = option{l, n, k};
    return true;
  };
  if (level == ws::solSocket) {
    switch (name) {
      case ws::soReuseAddr:
        return set(SOL_SOCKET, SO_REUSEADDR);
      case ws::soKeepAlive:
        return set(SOL_SOCKET, SO_KEEPALIVE);
      case ws::soBroadcast:
        return set(SOL_SOCKET, SO_BROADCAST);
      case ws::soLinger:
        return set(SOL_SOCKET, SO_LINGER, option::linger);
      case ws::soSndBuf:
        return set(SOL_SOCKET, SO_SNDBUF);
      case ws::soRcvBuf:
        return set(SOL_SOCKET, SO_RCVBUF);
      case ws::soSndTimeo:
        return set(SOL_SOCKET, SO_SNDTIMEO, option::millis);
      case ws::soRcvTimeo:
        return set(SOL_SOCKET, SO_RCVTIMEO, option::millis);
      case ws::soError:
        return set(SOL_SOCKET, SO_ERROR, option::error);
      case ws::soType:
        return set(SOL_SOCKET, SO_TYPE);
    }
  } else if (level == ws::ipprotoTcp && name == ws::tcpNoDelay) {
    return set(IPPROTO_TCP, TCP_NODELAY);
  } else if (level == ws::ipprotoIp) {
    if (name == ws::ipTtl) return set(IPPROTO_IP, IP_TTL);
    if (name == ws::ipUnicastIf) return set(SOL_SOCKET, SO_BINDTOIFINDEX, option::ifindexNet);
  } else if (level == ws::ipprotoUdp) {
    // Send segmentation is the kernel's GSO; receive coalescing its GRO.
    if (name == ws::udpSendMsgSize) return set(SOL_UDP, UDP_SEGMENT);
    if (name == ws::udpRecvMaxCoalescedSize) return set(SOL_UDP, UDP_GRO, option::coalesceLimit);
  } else if (level == ws::ipprotoIpv6) {
    if (name == ws::ipv6V6Only) return set(IPPROTO_IPV6, IPV6_V6ONLY);
    if (name == ws::ipv6UnicastIf) return set(SOL_SOCKET, SO_BINDTOIFINDEX, option::ifindexHost);
  }
  return false;
}

INT setOption(int fd, const option& o, const char* val, INT len) {
  if (val == nullptr) return failWith(win::WSAEFAULT);
  win::DWORD v = 0;
  if (o.how == option::linger) {
    if (len < static_cast<INT>(sizeof(win::LINGER))) return failWith(win::WSAEFAULT);
    win::LINGER l{};
    std::memcpy(&l, val, sizeof l);
    ::linger hl{l.l_onoff != 0, l.l_linger};
    if (::setsockopt(fd, o.level, o.name, &hl, sizeof hl) != 0) return failErrno();
    return 0;
  }
  // Windows takes a shorter integer for boolean options; zero-extend it.
  if (len <= 0) return failWith(win::WSAEFAULT);
  std::memcpy(&v, val, static_cast<size_t>(std::min<INT>(len, sizeof v)));
  if (o.how == option::millis) {
    timeval tv{static_cast<time_t>(v / 1000), static_cast<suseconds_t>(v % 1000 * 1000)};
    if (::setsockopt(fd, o.level, o.name, &tv, sizeof tv) != 0) return failErrno();
    return 0;
  }
  int iv = static_cast<int>(o.how == option::ifindexNet ? ntohl(v) : v);
  // The kernel forms coalesced messages of up to kCoalescedMax bytes; only a
  // limit that admits them all may turn coalescing on.
  if (o.how == option::coalesceLimit) iv = v >= kCoalescedMax ? 1 : 0;
  if (::setsockopt(fd, o.level, o.name, &iv, sizeof iv) != 0) return failErrno();
  return 0;
}

INT getOption(int fd, const option& o, char* val, INT* len) {
  if (val == nullptr || len == nullptr) return failWith(win::WSAEFAULT);
  if (o.how == option::linger) {
    ::linger hl{};
    socklen_t sl = sizeof hl;
    if (*len < static_cast<INT>(sizeof(win::LINGER))) return failWith(win::WSAEFAULT);
    if (::getsockopt(fd, o.level, o.name, &hl, &sl) != 0) return failErrno();
    win::LINGER l{static_cast<win::u_short>(hl.l_onoff != 0),
                  static_cast<win::u_short>(hl.l_linger)};
    std::memcpy(val, &l, sizeof l);
    *len = sizeof l;
    return 0;
  }
  if (*len < static_cast<INT>(sizeof(win::DWORD))) return failWith(win::WSAEFAULT);
  win::DWORD out = 0;
  if (o.how == option::millis) {
    timeval tv{};
    socklen_t sl = sizeof tv;
    if (::getsockopt(fd, o.level, o.name, &tv, &sl) != 0) return failErrno();
    out = static_cast<win::DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  } else {
    int iv = 0;
    socklen_t sl = sizeof iv;
    if (::getsockopt(fd, o.level, o.name, &iv, &sl) != 0) return failErrno();
    out = static_cast<win::DWORD>(iv);
    if (o.how == option::error && iv != 0) out = wsaErrorFromErrno(iv);
    if (o.how == option::coalesceLimit) out = iv ? kCoalescedMax : 0;
    if (o.how == option::ifindexNet) out = htonl(out);
  }
  std::memcpy(val, &out, sizeof out);
  *len = sizeof out;
  return 0;
}

}  // namespace
}  // namespace winsim

namespace win {

using winsim::failErrno;
using winsim::failWith;
using winsim::fdOf;

INT WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data == nullptr) return static_cast<INT>(WSAEFAULT);
  if (versionRequested != MAKEWORD(2, 2)) return static_cast<INT>(WSAVERNOTSUPPORTED);
  *data = WSADATA{};
  data->wVersion = data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  winsim::winsockStartups().fetch_add(1);
  return 0;
}

INT WSACleanup() {
  int n = winsim::winsockStartups().load();
  while (n > 0 && !winsim::winsockStartups().compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return failWith(WSANOTINITIALISED);
  return 0;
}

INT WSAGetLastError() {
  return static_cast<INT>(GetLastError());
}
void WSASetLastError(INT error) {
  SetLastError(static_cast<DWORD>(error));
}

SOCKET WSASocketW(INT af, INT type, INT protocol, LPWSAPROTOCOL_INFOW protocolInfo, GROUP g,
                  DWORD flags) {
  (void)flags;  // overlapped sockets are the plain ones here; none is inherited
  if (!winsim::winsockReady()) return winsim::ws::invalidSocket;
  if (protocolInfo != nullptr || g != 0) {
    failWith(WSAEINVAL);
    return winsim::ws::invalidSocket;
  }
  int family = winsim::hostFamily(af);
  if (family != AF_INET && family != AF_INET6) {
    failWith(WSAEAFNOSUPPORT);
    return winsim::ws::invalidSocket;
  }
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    failErrno();
    return winsim::ws::invalidSocket;
  }
  return static_cast<SOCKET>(fd);
}

SOCKET socket(INT af, INT type, INT protocol) {
  return WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

INT closesocket(SOCKET s) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (::close(fd) != 0 && errno != EINTR) return failErrno();
  return 0;
}

INT bind(SOCKET s, const SOCKADDR* name, INT namelen) {
  int fd = fdOf(s);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (fd < 0 || !winsim::toHost(name, namelen, ss, len)) return -1;
  // Windows lets a stream socket bind a port whose old connections linger in
  // TIME_WAIT; Linux does so only under its SO_REUSEADDR, which still refuses
  // a live listener and any socket that did not set it.
  int type = 0;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return failErrno();
  return 0;
}

INT connect(SOCKET s, const SOCKADDR* name, INT namelen) {
  int fd = fdOf(s);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (fd < 0 || !winsim::toHost(name, namelen, ss, len)) return -1;
  if (DWORD e = winsim::boundInterfaceRouteError(fd, &ss)) return failWith(e);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  // A blocking connect that a signal cut short goes on in the kernel.
  if (errno == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t sl = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl);
    return err == 0 ? 0 : failWith(winsim::wsaErrorFromErrno(err));
  }
  return failErrno();
}

INT listen(SOCKET s, INT backlog) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (::listen(fd, backlog < 0 ? SOMAXCONN : backlog) != 0) return failErrno();
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* addr, INT* addrlen) {
  int fd = fdOf(s);
  if (fd < 0) return winsim::ws::invalidSocket;
  int inherit = (::fcntl(fd, F_GETFL) & O_NONBLOCK) ? SOCK_NONBLOCK : 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int c;
  while ((c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | inherit)) < 0 &&
         errno == EINTR) {
  }
  if (c < 0) {
    failErrno();
    return winsim::ws::invalidSocket;
  }
  if (!winsim::fromHost(ss, len, addr, addrlen)) {
    ::close(c);
    return winsim::ws::invalidSocket;
  }
  return static_cast<SOCKET>(c);
}

INT send(SOCKET s, const char* buf, INT len, INT flags) {
  return sendto(s, buf, len, flags, nullptr, 0);
}

INT sendto(SOCKET s, const char* buf, INT len, INT flags, const SOCKADDR* to, INT tolen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
  bool ok = true;
  int hf = winsim::hostMsgFlags(flags, ok);
  if (!ok) return failWith(WSAEOPNOTSUPP);
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (to != nullptr && !winsim::toHost(to, tolen, ss, sl)) return -1;
  if (DWORD e = winsim::boundInterfaceRouteError(fd, to ? &ss : nullptr)) return failWith(e);
  ssize_t n;
  while ((n = ::sendto(fd, buf, static_cast<size_t>(len), hf,
                       to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, sl)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return winsim::failIo(fd);
  return static_cast<INT>(n);
}

INT recv(SOCKET s, char* buf, INT len, INT flags) {
  return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

INT recvfrom(SOCKET s, char* buf, INT len, INT flags, SOCKADDR* from, INT* fromlen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (len < 0 || (buf == nullptr && len > 0)) return failWith(WSAEFAULT);
  bool ok = true;
  int hf = winsim::hostMsgFlags(flags, ok) & ~MSG_NOSIGNAL;
  if (!ok) return failWith(WSAEOPNOTSUPP);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ssize_t n;
  while ((n = ::recvfrom(fd, buf, static_cast<size_t>(len), hf, reinterpret_cast<sockaddr*>(&ss),
                         &sl)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return winsim::failIo(fd);
  if (from != nullptr && sl > 0 && !winsim::fromHost(ss, sl, from, fromlen)) return -1;
  return static_cast<INT>(n);
}

INT shutdown(SOCKET s, INT how) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (h < 0) return failWith(WSAEINVAL);
  if (::shutdown(fd, h) != 0) return failErrno();
  return 0;
}

INT WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout) {
  if (!winsim::winsockReady()) return -1;
  if (fdArray == nullptr && fds > 0) return failWith(WSAEFAULT);
  std::vector<pollfd> p(fds);
  for (ULONG i = 0; i < fds; ++i) {
    SOCKET s = fdArray[i].fd;
    p[i].fd = s == winsim::ws::invalidSocket || s > INT32_MAX ? -1 : static_cast<int>(s);
    p[i].events = winsim::hostEvents(fdArray[i].events);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  int n;
  for (;;) {
    int wait = timeout;
    if (timeout > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    n = ::poll(p.data(), fds, wait);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return failErrno();
  for (ULONG i = 0; i < fds; ++i) {
    fdArray[i].revents = winsim::winEvents(p[i].revents, fdArray[i].events);
  }
  return n;
}

INT ioctlsocket(SOCKET s, LONG cmd, u_long* argp) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (argp == nullptr) return failWith(WSAEFAULT);
  if (cmd == winsim::ws::fionbio) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return failErrno();
    flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return failErrno();
    return 0;
  }
  if (cmd == winsim::ws::fionread) {
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) != 0) return failErrno();
    *argp = static_cast<u_long>(avail);
    return 0;
  }
  return failWith(WSAEINVAL);
}

INT setsockopt(SOCKET s, INT level, INT optname, const char* optval, INT optlen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  winsim::option o;
  if (!winsim::hostOption(level, optname, o)) return failWith(WSAENOPROTOOPT);
  return winsim::setOption(fd, o, optval, optlen);
}

INT getsockopt(SOCKET s, INT level, INT optname, char* optval, INT* optlen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  winsim::option o;
  if (!winsim::hostOption(level, optname, o)) return failWith(WSAENOPROTOOPT);
  return winsim::getOption(fd, o, optval, optlen);
}

INT getsockname(SOCKET s, SOCKADDR* name, INT* namelen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (name == nullptr || namelen == nullptr) return failWith(WSAEFAULT);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return failErrno();
  return winsim::fromHost(ss, sl, name, namelen) ? 0 : -1;
}

INT getpeername(SOCKET s, SOCKADDR* name, INT* namelen) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (name == nullptr || namelen == nullptr) return failWith(WSAEFAULT);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return failErrno();
  return winsim::fromHost(ss, sl, name, namelen) ? 0 : -1;
}

INT inet_pton(INT family, PCSTR text, void* addr) {
  int f = winsim::hostFamily(family);
  if (f != AF_INET && f != AF_INET6) return failWith(WSAEAFNOSUPPORT);
  if (text == nullptr || addr == nullptr) return failWith(WSAEFAULT);
  return ::inet_pton(f, text, addr);
}

PCSTR inet_ntop(INT family, const void* addr, PSTR buffer, size_t size) {
  int f = winsim::hostFamily(family);
  if (f != AF_INET && f != AF_INET6) {
    failWith(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (addr == nullptr || buffer == nullptr) {
    failWith(WSAEFAULT);
    return nullptr;
  }
  if (::inet_ntop(f, addr, buffer, static_cast<socklen_t>(size)) == nullptr) {
    failWith(WSAEINVAL);
    return nullptr;
  }
  return buffer;
}

}  // namespace win
