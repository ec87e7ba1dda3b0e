#include "testbed/prober/host_lookup.h"

#include "base/format.h"
#include "platform/win/ws2tcpip.h"

namespace tessaline::testbed {

base::Result<std::string> lookUpThroughHost(const std::string& name) {
  win::WSADATA data{};
  if (win::INT e = win::WSAStartup(0x0202, &data))
    return base::wrap("WSAStartup", base::winError(e));
  win::ADDRINFOA hints{};
  hints.ai_family = win::AF_UNSPEC;
  hints.ai_socktype = win::SOCK_STREAM;
  win::PADDRINFOA list = nullptr;
  win::INT code = win::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  base::Result<std::string> out = base::errorf("lookup %s: no address", name);
  if (code != 0) {
    out = base::wrap(base::sprintf("lookup %s", name), base::winError(static_cast<uint32_t>(code)));
  } else if (list && list->ai_addr) {
    char text[win::INET6_ADDRSTRLEN] = {};
    const void* addr =
        list->ai_family == win::AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<const win::SOCKADDR_IN6*>(list->ai_addr)->sin6_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const win::SOCKADDR_IN*>(list->ai_addr)->sin_addr);
    if (win::inet_ntop(list->ai_family, addr, text, sizeof text)) out = std::string(text);
  }
  if (list) win::freeaddrinfo(list);
  win::WSACleanup();
  return out;
}

}  // namespace tessaline::testbed
