#include "client/wintun/wintun.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/ifdef.h"
#include "platform/win/memory_module.h"
#include "platform/win/timezoneapi.h"
#include "platform/win/wintun_abi.h"

namespace tessaline::wintun {
namespace {

using namespace wintun_abi;

struct LazyDLL {
  const char* name = "embedded wintun";
  std::mutex mu;
  std::atomic<void*> module{nullptr};
  void (*onLoad)(LazyDLL&) = nullptr;
  std::vector<uint8_t> image;
  std::array<uint8_t, 32> imageDigest{};
  bool configured = false;
};

void setupLogger(LazyDLL& dll);

LazyDLL& embedded() {
  static LazyDLL* dll = [] {
    auto* d = new LazyDLL;  // one per process, never unmapped
    d->onLoad = setupLogger;
    return d;
  }();
  return *dll;
}

const base::Error& errNotConfigured() {
  static const base::Error e = base::newError("wintun: embedded DLL image is not configured");
  return e;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

base::Error setImage(LazyDLL& dll, std::span<const uint8_t> image) {
  if (image.empty()) return errNotConfigured();
  auto digest = sha256(image);
  std::lock_guard lock(dll.mu);
  if (dll.configured) {
    bool same = digest == dll.imageDigest && image.size() == dll.image.size() &&
                std::equal(image.begin(), image.end(), dll.image.begin());
    if (same) return base::Error();
    return base::newError("wintun: a different embedded DLL image is already configured");
  }
  if (dll.module.load())
    return base::newError("wintun: a different embedded DLL image is already configured");
  dll.image.assign(image.begin(), image.end());
  dll.imageDigest = digest;
  dll.configured = true;
  return base::Error();
}

// Loads the image from memory: nothing touches the disk.
base::Result<void*> mapFromMemory(const std::vector<uint8_t>& image) {
  void* module = win::MemoryLoadLibrary(image.data(), image.size());
  if (!module) return base::winError(win::GetLastError());
  return module;
}

base::Result<void*> load(LazyDLL& dll) {
  if (void* m = dll.module.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(dll.mu);
  if (void* m = dll.module.load(std::memory_order_acquire)) return m;
  if (!dll.configured) return errNotConfigured();
  auto mapped = mapFromMemory(dll.image);
  if (!mapped) return base::errorf("load embedded image: %w", mapped.error());
  dll.module.store(*mapped, std::memory_order_release);
  if (dll.onLoad) dll.onLoad(dll);
  return *mapped;
}

struct LazyProc {
  const char* name;
  std::mutex mu;
  std::atomic<void*> addr{nullptr};

  base::Error Find() {
    if (addr.load(std::memory_order_acquire)) return base::Error();
    std::lock_guard lock(mu);
    if (addr.load(std::memory_order_acquire)) return base::Error();
    LazyDLL& dll = embedded();
    auto module = load(dll);
    if (!module) return base::errorf("error loading %s DLL: %w", dll.name, module.error());
    void* p = reinterpret_cast<void*>(win::MemoryGetProcAddress(*module, name));
    if (!p) {
      return base::errorf("error getting %s address: %w", name,
                          base::winError(win::GetLastError()));
    }
    addr.store(p, std::memory_order_release);
    return base::Error();
  }

  template <class F>
  F get() const {
    return reinterpret_cast<F>(addr.load(std::memory_order_acquire));
  }
};

LazyProc procAllocateSendPacket{"WintunAllocateSendPacket"};
LazyProc procEndSession{"WintunEndSession"};
LazyProc procGetReadWaitEvent{"WintunGetReadWaitEvent"};
LazyProc procReceivePacket{"WintunReceivePacket"};
LazyProc procReleaseReceivePacket{"WintunReleaseReceivePacket"};
LazyProc procSendPacket{"WintunSendPacket"};
LazyProc procStartSession{"WintunStartSession"};
LazyProc procCreateAdapter{"WintunCreateAdapter"};
LazyProc procOpenAdapter{"WintunOpenAdapter"};
LazyProc procCloseAdapter{"WintunCloseAdapter"};
[[maybe_unused]] LazyProc procDeleteDriver{"WintunDeleteDriver"};  // bound, never called
LazyProc procGetAdapterLUID{"WintunGetAdapterLUID"};
LazyProc procGetRunningDriverVersion{"WintunGetRunningDriverVersion"};

void logMessage(WINTUN_LOGGER_LEVEL, DWORD64 timestamp, LPCWSTR message) {
  std::u16string w;
  for (const char16_t* p = message; p && *p; ++p) w.push_back(*p);
  // The timestamp is a FILETIME: 100 ns ticks since 1601, UTC.
  win::FILETIME ft{static_cast<DWORD>(timestamp), static_cast<DWORD>(timestamp >> 32)};
  win::SYSTEMTIME utc{}, local{};
  if (!win::FileTimeToSystemTime(&ft, &utc) ||
      !win::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    local = win::SYSTEMTIME{};
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  std::fprintf(stderr, "%s %s\n", stamp, base::fromUtf16(w).c_str());
}

void setupLogger(LazyDLL& dll) {
  // The module is published already, so this does not wait on the record's lock.
  auto set = reinterpret_cast<WintunSetLoggerFunc>(
      win::MemoryGetProcAddress(dll.module.load(), "WintunSetLogger"));
  if (set) set(logMessage);
}

base::Error lastError() {
  return base::winError(win::GetLastError());
}

}  // namespace

base::Result<AdapterPtr> adopt(void* handle) {
  return AdapterPtr(new Adapter(handle));
}

base::Error InitializeDLL(std::span<const uint8_t> image) {
  LazyDLL& dll = embedded();
  if (base::Error e = setImage(dll, image)) return e;
  auto m = load(dll);
  return m ? base::Error() : m.error();
}

base::Result<AdapterPtr> CreateAdapter(std::string_view name, std::string_view tunnelType,
                                       const std::optional<win::GUID>& requestedGuid) {
  auto wname = base::toUtf16(name);
  if (!wname) return wname.error();
  auto wtype = base::toUtf16(tunnelType);
  if (!wtype) return wtype.error();
  if (base::Error e = procCreateAdapter.Find()) return e;
  win::SetLastError(0);
  void* h = procCreateAdapter.get<WintunCreateAdapterFunc>()(
      wname->c_str(), wtype->c_str(), requestedGuid ? &*requestedGuid : nullptr);
  if (!h) return lastError();
  return adopt(h);
}

base::Result<AdapterPtr> OpenAdapter(std::string_view name) {
  auto wname = base::toUtf16(name);
  if (!wname) return wname.error();
  if (base::Error e = procOpenAdapter.Find()) return e;
  win::SetLastError(0);
  void* h = procOpenAdapter.get<WintunOpenAdapterFunc>()(wname->c_str());
  if (!h) return lastError();
  return adopt(h);
}

base::Result<uint32_t> RunningVersion() {
  if (base::Error e = procGetRunningDriverVersion.Find()) return e;
  win::SetLastError(0);
  DWORD v = procGetRunningDriverVersion.get<WintunGetRunningDriverVersionFunc>()();
  if (v == 0) return lastError();
  return v;
}

base::Error Adapter::Close() {
  bool wasClosed = closed_;
  closed_ = true;  // the finaliser no longer runs
  if (base::Error e = procCloseAdapter.Find()) return e;
  if (!wasClosed) procCloseAdapter.get<WintunCloseAdapterFunc>()(handle_);
  return base::Error();
}

Adapter::~Adapter() {
  if (!closed_ && procCloseAdapter.Find().isNil()) {
    closed_ = true;
    procCloseAdapter.get<WintunCloseAdapterFunc>()(handle_);
  }
}

uint64_t Adapter::LUID() const {
  if (procGetAdapterLUID.Find()) return 0;
  win::NET_LUID luid{};
  procGetAdapterLUID.get<WintunGetAdapterLUIDFunc>()(handle_, &luid);
  return luid.Value;
}

base::Result<Session> Adapter::StartSession(uint32_t capacity) const {
  if (base::Error e = procStartSession.Find()) return e;
  win::SetLastError(0);
  void* s = procStartSession.get<WintunStartSessionFunc>()(handle_, capacity);
  if (!s) return lastError();
  return Session(s);
}

void Session::End() {
  if (!handle_ || procEndSession.Find()) return;
  procEndSession.get<WintunEndSessionFunc>()(handle_);
  handle_ = nullptr;
}

win::HANDLE Session::ReadWaitEvent() const {
  if (procGetReadWaitEvent.Find()) return nullptr;
  return procGetReadWaitEvent.get<WintunGetReadWaitEventFunc>()(handle_);
}

base::Result<std::span<uint8_t>> Session::ReceivePacket() const {
  if (base::Error e = procReceivePacket.Find()) return e;
  DWORD size = 0;
  win::SetLastError(0);
  BYTE* p = procReceivePacket.get<WintunReceivePacketFunc>()(handle_, &size);
  if (!p) return lastError();
  return std::span<uint8_t>(p, size);
}

void Session::ReleaseReceivePacket(std::span<uint8_t> packet) const {
  if (procReleaseReceivePacket.Find()) return;
  procReleaseReceivePacket.get<WintunReleaseReceivePacketFunc>()(handle_, packet.data());
}

base::Result<std::span<uint8_t>> Session::AllocateSendPacket(uint32_t size) const {
  if (base::Error e = procAllocateSendPacket.Find()) return e;
  win::SetLastError(0);
  BYTE* p = procAllocateSendPacket.get<WintunAllocateSendPacketFunc>()(handle_, size);
  if (!p) return lastError();
  return std::span<uint8_t>(p, size);
}

void Session::SendPacket(std::span<uint8_t> packet) const {
  if (procSendPacket.Find()) return;
  procSendPacket.get<WintunSendPacketFunc>()(handle_, packet.data());
}

}  // namespace tessaline::wintun
