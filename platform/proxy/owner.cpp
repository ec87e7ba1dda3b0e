#include "platform/proxy/owner.h"

#include <cstring>
#include <functional>
#include <vector>

#include "base/utf16.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/tcpmib.h"
#include "platform/win/udpmib.h"

namespace tessaline::proxy {
namespace {

using namespace win;

std::vector<unsigned char> table(bool tcp) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  // The table may grow between the sizing call and the read.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD rc = tcp ? GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE,
                                         AF_INET_WINDOWS, TCP_TABLE_OWNER_PID_ALL, 0)
                   : GetExtendedUdpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE,
                                         AF_INET_WINDOWS, UDP_TABLE_OWNER_PID, 0);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size);
  }
  return {};
}

template <class Table, class Row>
std::optional<uint32_t> find(bool tcp, const std::function<bool(const Row&)>& match) {
  std::vector<unsigned char> buf = table(tcp);
  if (buf.size() < offsetof(Table, table)) return std::nullopt;
  DWORD n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  if (offsetof(Table, table) + size_t(n) * sizeof(Row) > buf.size()) return std::nullopt;
  for (DWORD i = 0; i < n; ++i) {
    Row row;
    std::memcpy(&row, buf.data() + offsetof(Table, table) + i * sizeof(Row), sizeof row);
    if (match(row)) return row.dwOwningPid;
  }
  return std::nullopt;
}

DWORD addr(const Endpoint& e) {
  DWORD a = 0;
  if (e.ip.is4()) std::memcpy(&a, e.ip.bytes().data(), 4);
  return a;
}

DWORD port(const Endpoint& e) {
  return htons(e.port);
}

}  // namespace

std::optional<uint32_t> tcpConnectionOwner(const Endpoint& local, const Endpoint& remote) {
  return find<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
      true, [&](const MIB_TCPROW_OWNER_PID& r) {
        return r.dwState != MIB_TCP_STATE_LISTEN && r.dwLocalAddr == addr(local) &&
               (r.dwLocalPort & 0xffff) == port(local) && r.dwRemoteAddr == addr(remote) &&
               (r.dwRemotePort & 0xffff) == port(remote);
      });
}

std::optional<uint32_t> tcpListenerOwner(const Endpoint& at) {
  return find<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
      true, [&](const MIB_TCPROW_OWNER_PID& r) {
        return r.dwState == MIB_TCP_STATE_LISTEN && (r.dwLocalPort & 0xffff) == port(at) &&
               (r.dwLocalAddr == addr(at) || r.dwLocalAddr == 0);
      });
}

std::optional<uint32_t> udpOwner(const Endpoint& at) {
  return find<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(
      false, [&](const MIB_UDPROW_OWNER_PID& r) {
        return (r.dwLocalPort & 0xffff) == port(at) &&
               (r.dwLocalAddr == addr(at) || r.dwLocalAddr == 0);
      });
}

std::optional<std::string> processImagePath(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  std::u16string buf(1024, u'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  BOOL ok = QueryFullProcessImageNameW(h, PROCESS_NAME_WIN32, buf.data(), &size);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  buf.resize(size);
  return base::fromUtf16(buf);
}

uint32_t currentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace tessaline::proxy
