// getaddrinfo of the simulated host: the host's DNS client, its answers laid
// out in Windows' records.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/win/ws2tcpip.h"
#include "platform/winsim/addrinfo_records.h"
#include "platform/winsim/dns_client.h"
#include "platform/winsim/winsock_errors.h"

namespace winsim {
namespace {

// One record of the list, its address in Windows' layout.
win::ADDRINFOA* entryOf(const net::IpAddr& a, uint16_t port, const win::ADDRINFOA* hints) {
  auto* out = new win::ADDRINFOA{};
  if (hints) {
    out->ai_socktype = hints->ai_socktype;
    out->ai_protocol = hints->ai_protocol;
  }
  setRecordAddress(out, a, port);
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
  std::optional<std::string> node;
  if (nodeName) node = nodeName;
  int flags = hints ? hints->ai_flags : 0;
  auto found = winsim::dns::lookupHost(node, serviceName, hints ? hints->ai_family : 0, flags);
  if (found.status) {
    SetLastError(found.status);
    return static_cast<INT>(found.status);
  }
  ADDRINFOA** tail = result;
  for (const auto& a : found.addrs) {
    *tail = winsim::entryOf(a, found.port, hints);
    tail = &(*tail)->ai_next;
  }
  if ((flags & AI_CANONNAME) && *result) {
    size_t n = found.canonicalName.size() + 1;
    (*result)->ai_canonname = new char[n];
    std::memcpy((*result)->ai_canonname, found.canonicalName.c_str(), n);
  }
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
