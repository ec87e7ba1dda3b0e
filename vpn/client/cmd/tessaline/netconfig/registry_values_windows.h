// The few registry reads and writes of the network code, under
// HKEY_LOCAL_MACHINE: string values of one key at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline {

class registryKey {
 public:
  registryKey() = default;
  explicit registryKey(void* handle) : handle_(handle) {}
  registryKey(registryKey&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  registryKey& operator=(registryKey&& o) noexcept;
  registryKey(const registryKey&) = delete;
  registryKey& operator=(const registryKey&) = delete;
  ~registryKey();

  // A REG_SZ or REG_EXPAND_SZ value, without its terminating NUL.
  base::Result<std::string> readString(std::string_view name) const;
  base::Error setString(std::string_view name, std::string_view value) const;
  base::Error close();

 private:
  void* handle_ = nullptr;
};

// Opened with query access only.
base::Result<registryKey> openLocalMachineKeyForQuery(const std::string& path);
// Opened with the right to set values.
base::Result<registryKey> openLocalMachineKeyForSetValue(const std::string& path);

}  // namespace tessaline
