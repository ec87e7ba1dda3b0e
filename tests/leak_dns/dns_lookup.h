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
  // Zeroed hints ask for both families (AF_UNSPEC), without naming a
  // constant that a POSIX header read earlier in the unit has made a macro.
  win::ADDRINFOEXW hints{};
  win::PADDRINFOEXW res = nullptr;
  int rc =
      win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(wide->c_str()), nullptr, win::NS_DNS,
                          nullptr, &hints, &res, nullptr, nullptr, nullptr, nullptr);
  if (res) win::FreeAddrInfoExW(res);
  win::WSACleanup();
  return rc;
}

}  // namespace leakdnstest
