// getaddrinfo of the simulated host: the host's resolver, its answers copied
// into Windows' records (whose fields lie in another order than Linux's).
#include "platform/win/ws2tcpip.h"

// Windows' numbers, taken before the Linux headers define macros under the
// same names.
namespace winsim::wsr {
enum : int {
  afInet6 = win::AF_INET6,
  aiPassive = win::AI_PASSIVE,
  aiCanonName = win::AI_CANONNAME,
  aiNumericHost = win::AI_NUMERICHOST,
  aiAddrConfig = win::AI_ADDRCONFIG,
};
}  // namespace winsim::wsr

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "platform/winsim/winsock_errors.h"

namespace winsim {
namespace {

int hostFamily(int family) {
  return family == wsr::afInet6 ? AF_INET6 : family;
}

int hostFlags(int flags) {
  int out = 0;
  if (flags & wsr::aiPassive) out |= AI_PASSIVE;
  if (flags & wsr::aiCanonName) out |= AI_CANONNAME;
  if (flags & wsr::aiNumericHost) out |= AI_NUMERICHOST;
  if (flags & wsr::aiAddrConfig) out |= AI_ADDRCONFIG;
  return out;
}

win::ADDRINFOA* copyEntry(const addrinfo& ai) {
  auto* out = new win::ADDRINFOA{};
  out->ai_flags = ai.ai_flags;
  out->ai_family = ai.ai_family == AF_INET6 ? wsr::afInet6 : ai.ai_family;
  out->ai_socktype = ai.ai_socktype;
  out->ai_protocol = ai.ai_protocol;
  out->ai_addrlen = ai.ai_addrlen;
  if (ai.ai_addr != nullptr && ai.ai_addrlen > 0) {
    auto* sa = static_cast<win::SOCKADDR*>(::operator new(ai.ai_addrlen));
    std::memcpy(sa, ai.ai_addr, ai.ai_addrlen);
    sa->sa_family = static_cast<win::ADDRESS_FAMILY>(out->ai_family);
    out->ai_addr = sa;
  }
  if (ai.ai_canonname != nullptr) {
    size_t n = std::strlen(ai.ai_canonname) + 1;
    out->ai_canonname = new char[n];
    std::memcpy(out->ai_canonname, ai.ai_canonname, n);
  }
  return out;
}

}  // namespace
}  // namespace winsim

namespace win {

INT getaddrinfo(PCSTR nodeName, PCSTR serviceName, const ADDRINFOA* hints, PADDRINFOA* result) {
  if (!winsim::winsockReady()) return WSANOTINITIALISED;
  if (result == nullptr || (nodeName == nullptr && serviceName == nullptr)) {
    SetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  addrinfo h{};
  if (hints != nullptr) {
    h.ai_flags = winsim::hostFlags(hints->ai_flags);
    h.ai_family = winsim::hostFamily(hints->ai_family);
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(nodeName, serviceName, hints ? &h : nullptr, &res);
  if (rc != 0) {
    DWORD code = winsim::wsaErrorFromGai(rc);
    SetLastError(code);
    return static_cast<INT>(code);
  }
  ADDRINFOA** tail = result;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    *tail = winsim::copyEntry(*ai);
    tail = &(*tail)->ai_next;
  }
  ::freeaddrinfo(res);
  SetLastError(ERROR_SUCCESS);
  return 0;
}

void freeaddrinfo(PADDRINFOA info) {
  while (info != nullptr) {
    ADDRINFOA* next = info->ai_next;
    ::operator delete(info->ai_addr);
    delete[] info->ai_canonname;
    delete info;
    info = next;
  }
}

}  // namespace win
