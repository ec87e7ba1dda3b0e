/*
 * Copies a whole owner table from the IP Helper API into a byte buffer, walks its rows with a
 * caller's match and returns the process id of the first hit. The TCP and UDP lookups share that
 * path and differ in row type and match. The yes-or-no TCP checks ask the own-socket records first
 * when the pid is this process, and read the table when that gives no yes; the UDP check goes
 * straight to the table.
 */
#include "platform/proxy/owner.h"

#include <cstring>
#include <functional>
#include <vector>

#include "base/utf16.h"
#include "platform/proxy/own_sockets.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/tcpmib.h"
#include "platform/win/udpmib.h"

namespace tessaline::proxy {
namespace {

using namespace win;

// Rows a growing table may gain between the sizing and the read.
constexpr DWORD kSpareRows = 64;

// The whole table. It may grow between the sizing call and the read, so the
// read asks with room to spare.
base::Result<std::vector<unsigned char>> table(bool tcp) {
  // The first pass has no buffer, so the call just reports the size it needs. Later passes
  // allocate that size plus a quarter plus the spare rows: for TCP, with 24-byte rows, a reported
  // 4000 becomes 4000 + 1000 + 1536 = 6536 bytes.
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  DWORD spare = kSpareRows * (tcp ? sizeof(MIB_TCPROW_OWNER_PID) : sizeof(MIB_UDPROW_OWNER_PID));
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    if (attempt > 0) buf.resize(size + size / 4 + spare);
    // The API overwrites size with the bytes it needs, so it is set back to the real capacity
    // before each call.
    size = static_cast<DWORD>(buf.size());
    rc = tcp ? GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE,
                                   AF_INET_WINDOWS, TCP_TABLE_OWNER_PID_ALL, 0)
             : GetExtendedUdpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE,
                                   AF_INET_WINDOWS, UDP_TABLE_OWNER_PID, 0);
  }
  if (rc != ERROR_SUCCESS)
    return base::errorf("%s owner table: %w", tcp ? "TCP" : "UDP", base::winError(rc));
  // The buffer keeps its spare room, so its length says nothing of the number of rows; readers go
  // by the count in the header.
  return buf;
}

template <class Table, class Row>
base::Result<std::optional<uint32_t>> findOnce(bool tcp,
                                               const std::function<bool(const Row&)>& match) {
  auto buf = table(tcp);
  if (!buf.ok()) return buf.error();
  if (buf->size() < offsetof(Table, table)) return base::newError("owner table: short read");
  DWORD n = 0;
  std::memcpy(&n, buf->data(), sizeof n);
  // The count is checked against the bytes held before a row is touched, so the loop below stays
  // inside the buffer.
  if (offsetof(Table, table) + size_t(n) * sizeof(Row) > buf->size())
    return base::newError("owner table: more rows than bytes");
  for (DWORD i = 0; i < n; ++i) {
    // Rows are copied out because a byte buffer is not an array of Row to read through a cast
    // pointer.
    Row row;
    std::memcpy(&row, buf->data() + offsetof(Table, table) + i * sizeof(Row), sizeof row);
    if (match(row)) return std::optional<uint32_t>(row.dwOwningPid);
  }
  // An empty optional inside a good result means the table was read and held no match, which is
  // not an error.
  return std::optional<uint32_t>();
}

// A read that failed says nothing of the owner, so it is tried again before
// the caller has to refuse.
template <class Table, class Row>
base::Result<std::optional<uint32_t>> find(bool tcp, const std::function<bool(const Row&)>& match) {
  constexpr int kAttempts = 3;
  base::Result<std::optional<uint32_t>> r = base::newError("owner table: not read");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    r = findOnce<Table, Row>(tcp, match);
    // A read without a match ends the loop as well; just errors are retried.
    if (r.ok()) return r;
  }
  return base::errorf("after %d reads: %w", kAttempts, r.error());
}

// The table holds addresses in network byte order, so the four bytes are copied in the order they
// stand, with no swap.
DWORD addr(const Endpoint& e) {
  DWORD a = 0;
  if (e.ip.is4()) std::memcpy(&a, e.ip.bytes().data(), 4);
  return a;
}

// The table keeps a port in network order in the low 16 bits of a DWORD, so port 80 (0x0050)
// compares as 0x5000. The upper 16 bits may hold garbage, which is why the matches mask with
// 0xffff.
DWORD port(const Endpoint& e) {
  return htons(e.port);
}

}  // namespace

base::Result<std::optional<uint32_t>> tcpConnectionOwner(const Endpoint& local,
                                                         const Endpoint& remote) {
  return find<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
      true, [&](const MIB_TCPROW_OWNER_PID& r) {
        // A loopback connection has a row for each end, with the addresses swapped, so the order
        // of local and remote decides whose process is found. Listener rows are passed over
        // because their remote fields carry no meaning.
        return r.dwState != MIB_TCP_STATE_LISTEN && r.dwLocalAddr == addr(local) &&
               (r.dwLocalPort & 0xffff) == port(local) && r.dwRemoteAddr == addr(remote) &&
               (r.dwRemotePort & 0xffff) == port(remote);
      });
}

base::Result<std::optional<uint32_t>> tcpListenerOwner(const Endpoint& at) {
  return find<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
      true, [&](const MIB_TCPROW_OWNER_PID& r) {
        return r.dwState == MIB_TCP_STATE_LISTEN && (r.dwLocalPort & 0xffff) == port(at) &&
               (r.dwLocalAddr == addr(at) || r.dwLocalAddr == 0);
      });
}

base::Result<bool> tcpListenerIsOf(const Endpoint& at, uint32_t pid) {
  // The records can only shorten a yes. A miss is no proof of the contrary, so it falls through to
  // the table.
  if (pid == currentProcessId() && ownListenerAt(at)) return true;
  auto owner = tcpListenerOwner(at);
  if (!owner.ok()) return owner.error();
  return owner->has_value() && **owner == pid;
}

base::Result<bool> tcpConnectionIsOf(const Endpoint& local, const Endpoint& remote, uint32_t pid) {
  if (pid == currentProcessId() && ownConnection(local, remote)) return true;
  auto owner = tcpConnectionOwner(local, remote);
  if (!owner.ok()) return owner.error();
  return owner->has_value() && **owner == pid;
}

base::Result<std::optional<uint32_t>> udpOwner(const Endpoint& at) {
  return find<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(
      false, [&](const MIB_UDPROW_OWNER_PID& r) {
        return (r.dwLocalPort & 0xffff) == port(at) &&
               (r.dwLocalAddr == addr(at) || r.dwLocalAddr == 0);
      });
}

base::Result<bool> udpSocketIsOf(const Endpoint& at, uint32_t pid) {
  auto owner = udpOwner(at);
  if (!owner.ok()) return owner.error();
  return owner->has_value() && **owner == pid;
}

std::optional<std::string> processImagePath(uint32_t pid) {
  // The limited right is enough to ask for the image name and is granted for more processes than
  // the full query right.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  std::u16string buf(1024, u'\0');
  // The size counts UTF-16 units, going in as the capacity and coming back as the length without
  // the terminator, hence the resize below. A path that does not fit in 1024 units fails the call
  // and gives nullopt.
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
