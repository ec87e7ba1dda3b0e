// The Wintun binding: the library is mapped from an image held in memory
// (after its bytes were stored once for the process) and its exported calls
// are resolved by name on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace tessaline::wintun {

// Stores the image (once per process; the same bytes again are accepted)
// and maps it.
base::Error InitializeDLL(std::span<const uint8_t> image);

class Session;

// An adapter handle of the library. Dropping the last reference without
// Close closes it.
class Adapter {
 public:
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  base::Error Close();
  uint64_t LUID() const;
  base::Result<Session> StartSession(uint32_t capacity) const;

  void* handle() const { return handle_; }

 private:
  friend base::Result<std::shared_ptr<Adapter>> adopt(void* handle);
  explicit Adapter(void* handle) : handle_(handle) {}
  void* handle_;
  bool closed_ = false;
};

using AdapterPtr = std::shared_ptr<Adapter>;

base::Result<AdapterPtr> CreateAdapter(std::string_view name, std::string_view tunnelType,
                                       const std::optional<win::GUID>& requestedGuid);
base::Result<AdapterPtr> OpenAdapter(std::string_view name);
base::Result<uint32_t> RunningVersion();

// A packet session. Packets are views of the session's ring, valid until
// released (received ones) or sent (allocated ones). No finaliser.
class Session {
 public:
  Session() = default;
  void End();
  win::HANDLE ReadWaitEvent() const;
  base::Result<std::span<uint8_t>> ReceivePacket() const;
  void ReleaseReceivePacket(std::span<uint8_t> packet) const;
  base::Result<std::span<uint8_t>> AllocateSendPacket(uint32_t size) const;
  void SendPacket(std::span<uint8_t> packet) const;

  void* handle() const { return handle_; }

 private:
  friend class Adapter;
  explicit Session(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tessaline::wintun
