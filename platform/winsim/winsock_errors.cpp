#include "platform/winsim/winsock_errors.h"

#include <cerrno>

#include "platform/win/winsock2.h"

namespace winsim {

win::DWORD wsaErrorFromErrno(int e) {
  switch (e) {
    case EAGAIN:
    case EINPROGRESS:
      return win::WSAEWOULDBLOCK;  // Windows reports a connect under way so
    case EALREADY:
      return win::WSAEALREADY;
    case EBADF:
    case ENOTSOCK:
      return win::WSAENOTSOCK;
    case EDESTADDRREQ:
      return win::WSAEDESTADDRREQ;
    case EMSGSIZE:
      return win::WSAEMSGSIZE;
    case EPROTOTYPE:
      return win::WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return win::WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return win::WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return win::WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return win::WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return win::WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return win::WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return win::WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return win::WSAENETDOWN;
    case ENETUNREACH:
      return win::WSAENETUNREACH;
    case ENETRESET:
      return win::WSAENETRESET;
    case ECONNABORTED:
      return win::WSAECONNABORTED;
    case EPIPE:  // the peer went away; Windows says so with a reset
    case ECONNRESET:
      return win::WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return win::WSAENOBUFS;
    case EISCONN:
      return win::WSAEISCONN;
    case ENOTCONN:
      return win::WSAENOTCONN;
    case ESHUTDOWN:
      return win::WSAESHUTDOWN;
    case ETIMEDOUT:
      return win::WSAETIMEDOUT;
    case ECONNREFUSED:
      return win::WSAECONNREFUSED;
    case EHOSTDOWN:
      return win::WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return win::WSAEHOSTUNREACH;
    case EINTR:
      return win::WSAEINTR;
    case EACCES:
    case EPERM:
      return win::WSAEACCES;
    case EFAULT:
      return win::WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return win::WSAEMFILE;
    default:
      return win::WSAEINVAL;
  }
}

std::atomic<int>& winsockStartups() {
  static std::atomic<int> n{0};
  return n;
}

bool winsockReady() {
  if (winsockStartups().load() > 0) return true;
  win::SetLastError(win::WSANOTINITIALISED);
  return false;
}

}  // namespace winsim
