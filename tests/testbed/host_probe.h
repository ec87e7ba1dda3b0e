// What the simulated host and the kernel say about a topology's adapters,
// read the way the program would (through the Windows calls) from inside
// the client namespace, and a real UDP exchange across a link.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/topology.h"
#include "tests/winsim_net/net_fixture.h"

namespace hostprobe {

using tessaline::testbed::Topology;

using nettest::addr;
using nettest::text;

inline std::string text(const win::SOCKET_ADDRESS& sa) {
  win::SOCKADDR_INET in{};
  std::memcpy(&in, sa.lpSockaddr, std::min<size_t>(sizeof in, sa.iSockaddrLength));
  return text(in);
}

// Runs fn with the calling thread in the client namespace.
inline void inClient(const Topology& t, const std::function<void()>& fn) {
  auto scope = tessaline::testbed::NamespaceScope::enter(t.clientNamespace());
  ASSERT_TRUE(scope) << scope.error().message();
  fn();
}

// One adapter as the host reports it.
struct AdapterView {
  bool found = false;
  std::string alias, guid, networkGuid;
  bool connected = false;                 // GetIfEntry2's media connect state
  bool operUp = false;                    // GetAdaptersAddresses' operational status
  std::set<std::string> defaultNextHops;  // its ::/0 and 0.0.0.0/0 routes
  std::set<std::string> addresses;        // without link-local ones
  std::vector<std::string> dns;           // GetAdaptersAddresses, in order
};

inline std::string guidText(const win::GUID& g) {
  return winsim::net::guidString(g);
}

// Call from inside the client namespace.
inline AdapterView viewOf(uint64_t luid) {
  AdapterView v;
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  if (win::GetIfEntry2(&row) != win::ERROR_SUCCESS) return v;
  v.found = true;
  v.alias = base::fromUtf16(row.Alias);
  v.guid = guidText(row.InterfaceGuid);
  v.networkGuid = guidText(row.NetworkGuid);
  v.connected = row.MediaConnectState == win::MediaConnectStateConnected;

  win::PMIB_IPFORWARD_TABLE2 routes = nullptr;
  EXPECT_EQ(win::GetIpForwardTable2(AF_UNSPEC, &routes), win::ERROR_SUCCESS);
  for (win::ULONG i = 0; routes && i < routes->NumEntries; ++i) {
    const auto& r = routes->Table[i];
    if (r.InterfaceLuid.Value == luid && r.DestinationPrefix.PrefixLength == 0)
      v.defaultNextHops.insert(text(r.NextHop));
  }
  win::FreeMibTable(routes);

  win::ULONG size = 64 * 1024;
  std::vector<uint8_t> buf(size);
  auto* list = reinterpret_cast<win::IP_ADAPTER_ADDRESSES*>(buf.data());
  EXPECT_EQ(win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), win::ERROR_SUCCESS);
  for (auto* a = list; a; a = a->Next) {
    if (a->Luid.Value != luid) continue;
    v.operUp = a->OperStatus == win::IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string s = text(u->Address);
      if (s.rfind("fe80:", 0) != 0) v.addresses.insert(s);
    }
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) v.dns.push_back(text(d->Address));
  }
  return v;
}

inline uint64_t bestLuidTo(const std::string& dst, win::DWORD* code = nullptr) {
  win::SOCKADDR_INET d = addr(dst), src{};
  win::MIB_IPFORWARD_ROW2 best{};
  win::DWORD e = win::GetBestRoute2(nullptr, 0, nullptr, &d, 0, &best, &src);
  if (code) *code = e;
  return e == win::ERROR_SUCCESS ? best.InterfaceLuid.Value : 0;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A UDP socket made inside the namespace, bound to address (port chosen).
inline int udpSocketIn(const std::string& ns, const std::string& address) {
  auto scope = tessaline::testbed::NamespaceScope::enter(ns);
  if (!scope) return -1;
  auto ip = winsim::net::IpAddr::parse(address);
  if (!ip) return -1;
  int fd = ::socket(ip->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip->b.data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip->b.data(), 16);
    len = sizeof *sa;
  }
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string peerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

inline bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// A datagram from the client's address to the ISP router at gateway and
// back; the router must see it come from `from`. Empty on success.
inline std::string udpExchange(const Topology& t, const std::string& from,
                               const std::string& gateway) {
  Fd router(udpSocketIn(t.ispNamespace(), gateway));
  Fd client(udpSocketIn(t.clientNamespace(), from));
  if (router.fd < 0 || client.fd < 0) return "sockets";
  sockaddr_storage dst{};
  socklen_t dlen = sizeof dst;
  ::getsockname(router.fd, reinterpret_cast<sockaddr*>(&dst), &dlen);
  const char ping[] = "ping";
  if (::sendto(client.fd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&dst), dlen) < 0)
    return std::string("send: ") + std::strerror(errno);
  if (!readable(router.fd)) return "the router got nothing";
  char buf[64];
  sockaddr_storage src{};
  socklen_t slen = sizeof src;
  if (::recvfrom(router.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &slen) < 0)
    return "router receive";
  if (peerText(src) != from) return "the router saw it from " + peerText(src);
  if (::sendto(router.fd, buf, sizeof ping, 0, reinterpret_cast<sockaddr*>(&src), slen) < 0)
    return "router send";
  if (!readable(client.fd)) return "no answer came back";
  return "";
}

// Resource counts that must not grow with the number of changes.
inline int openFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline uintmax_t hostStateBytes(const std::string& dir) {
  uintmax_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != ".lock") n += e.file_size();
  return n;
}

// The lines of `ip -n ns <args>`, sorted.
inline std::vector<std::string> ipLines(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tessaline::testbed::runCommand(argv);
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> lines;
  if (!r) return lines;
  std::istringstream in(*r);
  // Link-local addresses finish their duplicate detection (and get their
  // routes) on their own time; nothing of a network change.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find("fe80:") == std::string::npos) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct KernelState {
  std::vector<std::string> routes4, routes6, addresses, neighbours;
};

inline KernelState kernelState(const std::string& ns) {
  KernelState s;
  s.routes4 = ipLines(ns, {"-4", "route", "show", "table", "all"});
  s.routes6 = ipLines(ns, {"-6", "route", "show", "table", "all"});
  s.addresses = ipLines(ns, {"-o", "addr", "show"});
  s.neighbours = ipLines(ns, {"neigh", "show"});
  return s;
}

}  // namespace hostprobe
