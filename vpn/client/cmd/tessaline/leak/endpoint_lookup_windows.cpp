/*
 * Runs one host lookup through Winsock's asynchronous GetAddrInfoExW and turns the answer into
 * address texts. The calling thread starts the lookup, then sleeps in short slices so it can
 * notice the end of its context, while a completion callback stores the outcome in a shared call
 * object. Both the caller and the pending lookup own that object, so whichever finishes last frees
 * it.
 */
#include "vpn/client/cmd/tessaline/leak/endpoint_lookup_windows.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/utf16.h"
#include "platform/win/ws2tcpip.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace tessaline {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// How long a cancelled lookup is awaited before it is left to finish alone.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// One overlapped lookup. It keeps itself alive until its completion has
// run, so a caller that stops waiting never frees what the lookup writes.
struct addrInfoCall {
  // The OVERLAPPED comes first, so the pointer Windows hands to completed is also the address of
  // the frame, which leads back to the call.
  struct frame {
    win::OVERLAPPED overlapped{};
    addrInfoCall* self = nullptr;
  } f;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  win::DWORD code = 0;
  win::PADDRINFOEXW result = nullptr;
  win::HANDLE handle = nullptr;
  std::shared_ptr<addrInfoCall> keep;

  ~addrInfoCall() {
    if (result) win::FreeAddrInfoExW(result);
  }

  static void completed(win::DWORD code, win::DWORD, win::LPOVERLAPPED o) {
    addrInfoCall* c = reinterpret_cast<frame*>(o)->self;
    // Declared before the lock so that it is destroyed after it: dropping the last reference while
    // the lock is held would destroy a locked mutex.
    std::shared_ptr<addrInfoCall> last;
    std::lock_guard lock(c->mu);
    c->done = true;
    c->code = code;
    last = std::move(c->keep);
    c->cv.notify_all();
  }

  bool waitDone(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

std::string addressText(const win::SOCKADDR* sa) {
  if (sa->sa_family == win::AF_INET) {
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return base::ipAddress::v4(b).String();
  }
  if (sa->sa_family == win::AF_INET6) {
    const auto* in = reinterpret_cast<const win::SOCKADDR_IN6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return base::ipAddress::v6(b).String();
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> systemEndpointLookup(const base::ContextPtr& ctx,
                                                            const std::string& host) {
  if (ctx && ctx->done()) return base::errorf("lookup %s: %w", host, ctx->err());
  if (base::Error err = startWinsock()) return base::errorf("lookup %s: %w", host, err);
  auto wide = base::toUtf16(host);
  if (!wide.ok()) return base::errorf("lookup %s: %w", host, wide.error());
  auto call = std::make_shared<addrInfoCall>();
  call->f.self = call.get();
  call->keep = call;
  win::ADDRINFOEXW hints{};
  hints.ai_family = win::AF_UNSPEC;
  hints.ai_socktype = win::SOCK_STREAM;
  int rc = win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(wide->c_str()), nullptr,
                               win::NS_DNS, nullptr, &hints, &call->result, nullptr,
                               &call->f.overlapped, &addrInfoCall::completed, &call->handle);
  // Anything but pending means the callback will not run, so the self-reference has to be dropped
  // here or the call would leak. With rc 0 the code stays 0 and the result is read below.
  if (rc != static_cast<int>(win::WSA_IO_PENDING)) {
    call->keep.reset();
    if (rc != 0)
      return base::errorf("lookup %s: %w", host, base::winError(static_cast<uint32_t>(rc)));
  } else {
    while (!call->waitDone(kWaitSlice)) {
      if (ctx && ctx->done()) {
        // Cancelling still ends in the callback. If that takes longer than the grace period, keep
        // holds the call and its buffers until it has run; the context's error is returned either
        // way.
        win::GetAddrInfoExCancel(&call->handle);
        call->waitDone(kCancelGrace);
        return base::errorf("lookup %s: %w", host, ctx->err());
      }
    }
  }
  std::lock_guard lock(call->mu);
  if (call->code == win::WSAHOST_NOT_FOUND || call->code == win::WSANO_DATA) {
    return base::errorf("lookup %s: no such host", host);
  }
  if (call->code != 0) {
    return base::errorf("lookup %s: %w", host, base::winError(call->code));
  }
  std::vector<std::string> out;
  for (win::PADDRINFOEXW ai = call->result; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    // Families other than IPv4 and IPv6 give an empty text and are left out.
    std::string text = addressText(ai->ai_addr);
    if (!text.empty()) out.push_back(text);
  }
  if (out.empty()) return base::errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace tessaline
