// The global worker mutex: at most one process that changes the network for
// the client (a worker or the recovery mode) holds it at a time, and only a
// mutex whose descriptor is proven to be the administrators' own is trusted.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/unique_handle.h"

namespace tessaline {

inline constexpr std::string_view tunnelWorkerMutexName =
    "Global\\Korvestane.VPN.Worker.2D67DDE7-A1D4-47F4-8747-E0E09FC8D54A";
inline constexpr std::string_view tunnelWorkerMutexSDDL =
    "O:BAG:BAD:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)";

// The reference descriptor wrapped as not-inherited security attributes.
class mutexSecurityAttributes {
 public:
  mutexSecurityAttributes() = default;
  explicit mutexSecurityAttributes(win::PSECURITY_DESCRIPTOR sd);
  ~mutexSecurityAttributes();
  mutexSecurityAttributes(mutexSecurityAttributes&& o) noexcept;
  mutexSecurityAttributes& operator=(mutexSecurityAttributes&&) = delete;
  mutexSecurityAttributes(const mutexSecurityAttributes&) = delete;
  win::SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  win::SECURITY_ATTRIBUTES sa_{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::FALSE};
};

base::Result<mutexSecurityAttributes> tunnelWorkerMutexSecurityAttributes();
base::Error validateTunnelWorkerMutexDescriptor(win::PSECURITY_DESCRIPTOR sd);

// The held mutex. Ownership belongs to the thread that acquired it, which
// must also release it. Going out of scope releases it, unless the holder
// chose to keep it until the process ends (Windows then marks it abandoned).
class tunnelWorkerLock {
 public:
  explicit tunnelWorkerLock(win::uniqueHandle h) : h_(std::move(h)) {}
  ~tunnelWorkerLock() { release(); }
  tunnelWorkerLock(tunnelWorkerLock&&) noexcept = default;
  tunnelWorkerLock& operator=(tunnelWorkerLock&&) = delete;
  tunnelWorkerLock(const tunnelWorkerLock&) = delete;

  // ReleaseMutex, then CloseHandle; both results are ignored.
  void release();
  // For a holder whose clean-up may still be at work when it ends.
  void keepUntilProcessEnds();

 private:
  win::uniqueHandle h_;
};

base::Result<tunnelWorkerLock> acquireTunnelWorkerLock(std::chrono::nanoseconds limit);

}  // namespace tessaline
