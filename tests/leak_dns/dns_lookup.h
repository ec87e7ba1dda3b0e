// A name lookup as any program on the simulated host makes it.
#pragma once

#include <string>

#include "base/utf16.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"

namespace leakdnstest {

// A lookup through the host's DNS client; the Winsock code on failure.
inline int lookUp(const std::string& name) {
  win::WSADATA data{};
  if (win::INT e = win::WSAStartup(0x0202, &data)) return e;
  auto wide = base::toUtf16(name);
  win::ADDRINFOEXW hints{};
  hints.ai_family = win::AF_UNSPEC;
  win::PADDRINFOEXW res = nullptr;
  int rc =
      win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(wide->c_str()), nullptr, win::NS_DNS,
                          nullptr, &hints, &res, nullptr, nullptr, nullptr, nullptr);
  if (res) win::FreeAddrInfoExW(res);
  win::WSACleanup();
  return rc;
}

}  // namespace leakdnstest
