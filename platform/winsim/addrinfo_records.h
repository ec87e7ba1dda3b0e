// The address part of Windows' addrinfo records (ADDRINFOA and ADDRINFOEXW
// lay it out alike), filled from a resolved address.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "platform/win/ws2tcpip.h"
#include "platform/winsim/net_internal.h"

namespace winsim {

template <class Record>
void setRecordAddress(Record* out, const net::IpAddr& a, uint16_t port) {
  win::SOCKADDR_INET sa{};
  net::toSockaddr(a, sa);
  if (a.family == AF_INET) {
    out->ai_family = win::AF_INET_WINDOWS;
    out->ai_addrlen = sizeof(win::SOCKADDR_IN);
    sa.Ipv4.sin_port = htons(port);
  } else {
    out->ai_family = win::AF_INET6_WINDOWS;
    out->ai_addrlen = sizeof(win::SOCKADDR_IN6);
    sa.Ipv6.sin6_port = htons(port);
  }
  auto* copy = static_cast<win::SOCKADDR*>(::operator new(out->ai_addrlen));
  std::memcpy(copy, &sa, out->ai_addrlen);
  out->ai_addr = copy;
}

}  // namespace winsim
