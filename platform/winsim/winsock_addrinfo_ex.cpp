// GetAddrInfoExW: the wide-character lookup, blocking or overlapped with a
// completion routine or event, cancellable through its handle.
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "platform/win/synchapi.h"
#include "platform/win/ws2tcpip.h"
#include "platform/winsim/addrinfo_records.h"
#include "platform/winsim/dns_client.h"
#include "platform/winsim/winsock_errors.h"

namespace winsim {
namespace {

std::string narrow(const win::WCHAR* s) {
  std::u16string w;
  while (*s) w.push_back(*s++);
  return base::fromUtf16(w);
}

win::PWSTR wideCopy(const std::string& s) {
  std::u16string w = net::wide(s);
  auto* p = new win::WCHAR[w.size() + 1];
  std::memcpy(p, w.data(), w.size() * sizeof(win::WCHAR));
  p[w.size()] = 0;
  return p;
}

win::ADDRINFOEXW* entryOf(const net::IpAddr& a, uint16_t port, int socktype, int protocol) {
  auto* out = new win::ADDRINFOEXW{};
  out->ai_socktype = socktype;
  out->ai_protocol = protocol;
  setRecordAddress(out, a, port);
  return out;
}

// What a lookup was asked, copied so that it outlives the caller's frame.
struct Ask {
  std::optional<std::string> node;
  std::optional<std::string> service;
  int family = 0, flags = 0, socktype = 0, protocol = 0;
};

win::DWORD run(const Ask& ask, win::PADDRINFOEXW* result, int cancelFd,
               std::optional<dns::Clock::time_point> deadline) {
  auto found = dns::lookupHost(ask.node, ask.service ? ask.service->c_str() : nullptr, ask.family,
                               ask.flags, cancelFd, deadline);
  if (found.status) return found.status;
  win::ADDRINFOEXW** tail = result;
  for (const auto& a : found.addrs) {
    *tail = entryOf(a, found.port, ask.socktype, ask.protocol);
    tail = &(*tail)->ai_next;
  }
  if ((ask.flags & win::AI_CANONNAME) && *result)
    (*result)->ai_canonname = wideCopy(found.canonicalName);
  return 0;
}

// Overlapped lookups under way, by the handle their callers hold.
struct Running {
  std::mutex mu;
  std::map<uintptr_t, int> cancelFds;
  uintptr_t next = 1;
};

// Never destroyed: a lookup may still run on its own thread while the
// process exits.
Running& running() {
  static Running* r = new Running;
  return *r;
}

void complete(win::LPOVERLAPPED overlapped, win::DWORD code,
              win::LPLOOKUPSERVICE_COMPLETION_ROUTINE routine) {
  std::atomic_ref<win::ULONG_PTR>(overlapped->Internal).store(code, std::memory_order_release);
  if (routine)
    routine(code, 0, overlapped);
  else if (overlapped->hEvent)
    win::SetEvent(overlapped->hEvent);
}

win::INT startOverlapped(Ask ask, win::PADDRINFOEXW* result,
                         std::optional<dns::Clock::time_point> deadline,
                         win::LPOVERLAPPED overlapped,
                         win::LPLOOKUPSERVICE_COMPLETION_ROUTINE routine, win::LPHANDLE handle) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return static_cast<win::INT>(wsaErrorFromErrno(errno));
  uintptr_t id;
  {
    Running& r = running();
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.cancelFds[id] = fd;
  }
  std::atomic_ref<win::ULONG_PTR>(overlapped->Internal)
      .store(win::WSAEINPROGRESS, std::memory_order_release);
  if (handle) *handle = reinterpret_cast<win::HANDLE>(id);
  // The lookup's thread starts in the caller's network namespace.
  std::thread([ask = std::move(ask), result, deadline, overlapped, routine, id, fd] {
    win::DWORD code = run(ask, result, fd, deadline);
    {
      Running& r = running();
      std::lock_guard lock(r.mu);
      r.cancelFds.erase(id);
    }
    ::close(fd);
    complete(overlapped, code, routine);
  }).detach();
  win::SetLastError(win::WSA_IO_PENDING);
  return static_cast<win::INT>(win::WSA_IO_PENDING);
}

}  // namespace
}  // namespace winsim

namespace win {

INT GetAddrInfoExW(PCWSTR name, PCWSTR serviceName, DWORD nameSpace, LPGUID nspId,
                   const ADDRINFOEXW* hints, PADDRINFOEXW* result, timeval* timeout,
                   LPOVERLAPPED overlapped, LPLOOKUPSERVICE_COMPLETION_ROUTINE completionRoutine,
                   LPHANDLE handle) {
  if (!winsim::winsockReady()) return WSANOTINITIALISED;
  bool bad = result == nullptr || (name == nullptr && serviceName == nullptr) ||
             (nameSpace != NS_ALL && nameSpace != NS_DNS) || nspId != nullptr ||
             (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) ||
             (overlapped == nullptr && (timeout || completionRoutine));
  if (bad) {
    SetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  winsim::Ask ask;
  if (name) ask.node = winsim::narrow(name);
  if (serviceName) ask.service = winsim::narrow(serviceName);
  if (hints) {
    ask.family = hints->ai_family;
    ask.flags = hints->ai_flags;
    ask.socktype = hints->ai_socktype;
    ask.protocol = hints->ai_protocol;
  }
  if (overlapped) {
    std::optional<winsim::dns::Clock::time_point> deadline;
    if (timeout)
      deadline = winsim::dns::currentTimer()->now() + std::chrono::seconds(timeout->tv_sec) +
                 std::chrono::microseconds(timeout->tv_usec);
    return winsim::startOverlapped(std::move(ask), result, deadline, overlapped, completionRoutine,
                                   handle);
  }
  DWORD code = winsim::run(ask, result, -1, std::nullopt);
  SetLastError(code);
  return static_cast<INT>(code);
}

INT GetAddrInfoExCancel(LPHANDLE handle) {
  if (handle == nullptr) return WSA_INVALID_HANDLE;
  auto& r = winsim::running();
  std::lock_guard lock(r.mu);
  auto it = r.cancelFds.find(reinterpret_cast<uintptr_t>(*handle));
  if (it == r.cancelFds.end()) return WSA_INVALID_HANDLE;
  uint64_t one = 1;
  (void)!::write(it->second, &one, sizeof one);
  return 0;
}

INT GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped) {
  if (overlapped == nullptr) return WSAEINVAL;
  return static_cast<INT>(
      std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire));
}

void FreeAddrInfoExW(PADDRINFOEXW info) {
  while (info != nullptr) {
    ADDRINFOEXW* next = info->ai_next;
    ::operator delete(info->ai_addr);
    delete[] info->ai_canonname;
    delete info;
    info = next;
  }
}

}  // namespace win
