// The TCP and UDP owner tables of IP Helper, read from the kernel's socket
// diagnostics of the calling thread's namespace.
#include "platform/winsim/net_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <tuple>

#include "platform/winsim/posix_errors.h"
#include "platform/winsim/socket_diag.h"

namespace winsim {
namespace {

using win::DWORD;

// A connection request still waiting for its handshake, which the kernel
// keeps apart from the listener.
constexpr uint8_t kNewSynRecv = 12;

DWORD windowsTcpState(uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
      return win::MIB_TCP_STATE_ESTAB;
    case TCP_SYN_SENT:
      return win::MIB_TCP_STATE_SYN_SENT;
    case TCP_SYN_RECV:
    case kNewSynRecv:
      return win::MIB_TCP_STATE_SYN_RCVD;
    case TCP_FIN_WAIT1:
      return win::MIB_TCP_STATE_FIN_WAIT1;
    case TCP_FIN_WAIT2:
      return win::MIB_TCP_STATE_FIN_WAIT2;
    case TCP_TIME_WAIT:
      return win::MIB_TCP_STATE_TIME_WAIT;
    case TCP_CLOSE_WAIT:
      return win::MIB_TCP_STATE_CLOSE_WAIT;
    case TCP_LAST_ACK:
      return win::MIB_TCP_STATE_LAST_ACK;
    case TCP_LISTEN:
      return win::MIB_TCP_STATE_LISTEN;
    case TCP_CLOSING:
      return win::MIB_TCP_STATE_CLOSING;
    default:
      return win::MIB_TCP_STATE_CLOSED;
  }
}

// A port as Windows keeps it: network byte order in the low 16 bits.
DWORD netPort(uint16_t port) {
  uint16_t be = htons(port);
  DWORD out = 0;
  std::memcpy(&out, &be, sizeof be);
  return out;
}

bool mapped(const std::array<uint8_t, 16>& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

// An IPv6 socket talking IPv4 through mapped addresses, as an IPv4 socket.
void unmap(KernelSocket& s) {
  s.family = AF_INET;
  std::memmove(s.local.data(), s.local.data() + 12, 4);
  std::memmove(s.remote.data(), s.remote.data() + 12, 4);
  std::fill(s.local.begin() + 4, s.local.end(), 0);
  std::fill(s.remote.begin() + 4, s.remote.end(), 0);
}

struct Owned {
  KernelSocket s;
  DWORD pid = 0;
};

// The sockets of one Windows family, in table order when ordered; owners
// come later, only for a table that will be filled.
DWORD collect(int family, int protocol, bool ordered, std::vector<Owned>& out) {
  std::vector<KernelSocket> v4, v6;
  if (int e = dumpKernelSockets(AF_INET6, protocol, v6)) return winErrorFromErrno(e);
  std::vector<KernelSocket> rows;
  if (family == AF_INET) {
    if (int e = dumpKernelSockets(AF_INET, protocol, v4)) return winErrorFromErrno(e);
    rows = std::move(v4);
  }
  for (auto& s : v6) {
    bool asV4 = mapped(s.local) || mapped(s.remote);
    if (asV4 != (family == AF_INET)) continue;
    if (asV4) unmap(s);
    rows.push_back(s);
  }
  out.clear();
  for (auto& s : rows) out.push_back({s, 0});
  if (ordered) {
    std::stable_sort(out.begin(), out.end(), [](const Owned& a, const Owned& b) {
      return std::tie(a.s.local, a.s.localPort, a.s.remote, a.s.remotePort) <
             std::tie(b.s.local, b.s.localPort, b.s.remote, b.s.remotePort);
    });
  }
  return 0;
}

// Finding owners walks every process's descriptors, so a size query skips it.
void attachOwners(std::vector<Owned>& rows) {
  std::vector<uint64_t> inodes;
  for (auto& r : rows) inodes.push_back(r.s.inode);
  auto owners = socketOwners(inodes);
  for (auto& r : rows) {
    auto it = owners.find(r.s.inode);
    if (it != owners.end()) r.pid = static_cast<DWORD>(it->second);
  }
}

DWORD scopeOf(const KernelSocket& s, const std::array<uint8_t, 16>& a) {
  bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  return linkLocal ? s.boundIf : 0;
}

// ERROR_SUCCESS when count rows fit the caller's table, else what to return
// with the size it needs.
template <class Table, class Row>
DWORD fits(const void* out, DWORD* size, size_t count) {
  size_t need = std::max(sizeof(Table), offsetof(Table, table) + count * sizeof(Row));
  if (need > std::numeric_limits<DWORD>::max()) return win::ERROR_NOT_ENOUGH_MEMORY;
  if (out == nullptr || *size < need) {
    *size = static_cast<DWORD>(need);
    return win::ERROR_INSUFFICIENT_BUFFER;
  }
  return win::ERROR_SUCCESS;
}

// Copies rows into the caller's table, or tells the size it needs.
template <class Table, class Row>
DWORD emit(void* out, DWORD* size, const std::vector<Row>& rows) {
  if (DWORD e = fits<Table, Row>(out, size, rows.size())) return e;
  auto* bytes = static_cast<unsigned char*>(out);
  DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(bytes + offsetof(Table, dwNumEntries), &count, sizeof count);
  if (!rows.empty())
    std::memcpy(bytes + offsetof(Table, table), rows.data(), rows.size() * sizeof(Row));
  return win::ERROR_SUCCESS;
}

int hostFamily(win::ULONG af) {
  if (af == win::AF_INET_WINDOWS) return AF_INET;
  if (af == win::AF_INET6_WINDOWS) return AF_INET6;
  return -1;
}

}  // namespace
}  // namespace winsim

namespace win {

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG Reserved) {
  int family = winsim::hostFamily(ulAf);
  if (pdwSize == nullptr || Reserved != 0 || family < 0) return ERROR_INVALID_PARAMETER;
  if (TableClass != TCP_TABLE_OWNER_PID_ALL && TableClass != TCP_TABLE_OWNER_PID_CONNECTIONS)
    return ERROR_NOT_SUPPORTED;
  std::vector<winsim::Owned> owned;
  if (DWORD e = winsim::collect(family, IPPROTO_TCP, bOrder != FALSE, owned)) return e;
  if (TableClass == TCP_TABLE_OWNER_PID_CONNECTIONS)
    std::erase_if(owned, [](const winsim::Owned& o) { return o.s.state == TCP_LISTEN; });
  DWORD room = family == AF_INET ? winsim::fits<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
                                       pTcpTable, pdwSize, owned.size())
                                 : winsim::fits<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
                                       pTcpTable, pdwSize, owned.size());
  if (room != ERROR_SUCCESS) return room;
  winsim::attachOwners(owned);
  if (family == AF_INET) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    for (auto& [s, pid] : owned) {
      MIB_TCPROW_OWNER_PID r{};
      r.dwState = winsim::windowsTcpState(s.state);
      std::memcpy(&r.dwLocalAddr, s.local.data(), 4);
      r.dwLocalPort = winsim::netPort(s.localPort);
      std::memcpy(&r.dwRemoteAddr, s.remote.data(), 4);
      r.dwRemotePort = winsim::netPort(s.remotePort);
      r.dwOwningPid = pid;
      rows.push_back(r);
    }
    return winsim::emit<MIB_TCPTABLE_OWNER_PID>(pTcpTable, pdwSize, rows);
  }
  std::vector<MIB_TCP6ROW_OWNER_PID> rows;
  for (auto& [s, pid] : owned) {
    MIB_TCP6ROW_OWNER_PID r{};
    std::memcpy(r.ucLocalAddr, s.local.data(), 16);
    r.dwLocalScopeId = winsim::scopeOf(s, s.local);
    r.dwLocalPort = winsim::netPort(s.localPort);
    std::memcpy(r.ucRemoteAddr, s.remote.data(), 16);
    r.dwRemoteScopeId = winsim::scopeOf(s, s.remote);
    r.dwRemotePort = winsim::netPort(s.remotePort);
    r.dwState = winsim::windowsTcpState(s.state);
    r.dwOwningPid = pid;
    rows.push_back(r);
  }
  return winsim::emit<MIB_TCP6TABLE_OWNER_PID>(pTcpTable, pdwSize, rows);
}

DWORD GetExtendedUdpTable(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          UDP_TABLE_CLASS TableClass, ULONG Reserved) {
  int family = winsim::hostFamily(ulAf);
  if (pdwSize == nullptr || Reserved != 0 || family < 0) return ERROR_INVALID_PARAMETER;
  if (TableClass != UDP_TABLE_OWNER_PID) return ERROR_NOT_SUPPORTED;
  std::vector<winsim::Owned> owned;
  if (DWORD e = winsim::collect(family, IPPROTO_UDP, bOrder != FALSE, owned)) return e;
  DWORD room = family == AF_INET ? winsim::fits<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(
                                       pUdpTable, pdwSize, owned.size())
                                 : winsim::fits<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(
                                       pUdpTable, pdwSize, owned.size());
  if (room != ERROR_SUCCESS) return room;
  winsim::attachOwners(owned);
  if (family == AF_INET) {
    std::vector<MIB_UDPROW_OWNER_PID> rows;
    for (auto& [s, pid] : owned) {
      MIB_UDPROW_OWNER_PID r{};
      std::memcpy(&r.dwLocalAddr, s.local.data(), 4);
      r.dwLocalPort = winsim::netPort(s.localPort);
      r.dwOwningPid = pid;
      rows.push_back(r);
    }
    return winsim::emit<MIB_UDPTABLE_OWNER_PID>(pUdpTable, pdwSize, rows);
  }
  std::vector<MIB_UDP6ROW_OWNER_PID> rows;
  for (auto& [s, pid] : owned) {
    MIB_UDP6ROW_OWNER_PID r{};
    std::memcpy(r.ucLocalAddr, s.local.data(), 16);
    r.dwLocalScopeId = winsim::scopeOf(s, s.local);
    r.dwLocalPort = winsim::netPort(s.localPort);
    r.dwOwningPid = pid;
    rows.push_back(r);
  }
  return winsim::emit<MIB_UDP6TABLE_OWNER_PID>(pUdpTable, pdwSize, rows);
}

}  // namespace win
