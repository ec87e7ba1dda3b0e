// Addresses and DNS records in failure messages as text, not bytes.
#pragma once

#include <ostream>

#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace base {
inline void PrintTo(const ipAddress& a, std::ostream* os) {
  *os << (a.isValid() ? a.String() : "<none>");
}
}  // namespace base

namespace tessaline {
inline void PrintTo(const interfaceDNS& r, std::ostream* os) {
  *os << "{luid=" << r.luid.value() << " network=" << r.networkGUID << " if=" << r.interfaceGUID
      << " servers=[";
  for (const auto& a : r.servers) *os << a.String() << " ";
  *os << "] blocked=[";
  for (const auto& a : r.blockedServers) *os << a.String() << " ";
  *os << "] auto4=" << r.automaticIPv4 << " auto6=" << r.automaticIPv6 << "}";
}
}  // namespace tessaline
