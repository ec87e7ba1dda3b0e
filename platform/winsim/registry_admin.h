// The registry as the testbed and tests see it: keys and values put in place
// or read back directly, past the access checks a program's calls get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win/winreg.h"

namespace winsim {

// HKEY_CURRENT_USER is the tree of the simulated user named by the
// environment at the time of the call.
enum class RegistryHive { localMachine, currentUser };

struct RegistryValue {
  win::DWORD type = win::REG_NONE;
  std::vector<uint8_t> data;
};

// Key paths are UTF-8 with '\\' between names, compared without case.
// Missing keys on the way are created.
base::Error seedRegistryKey(RegistryHive hive, std::string_view keyPath);
base::Error seedRegistryValue(RegistryHive hive, std::string_view keyPath, std::string_view name,
                              const RegistryValue& value);
// REG_SZ or REG_EXPAND_SZ: UTF-16LE with its terminating NUL.
base::Error seedRegistryString(RegistryHive hive, std::string_view keyPath, std::string_view name,
                               std::string_view text, win::DWORD type = win::REG_SZ);
base::Error seedRegistryMultiString(RegistryHive hive, std::string_view keyPath,
                                    std::string_view name, const std::vector<std::string>& texts);
base::Error seedRegistryDword(RegistryHive hive, std::string_view keyPath, std::string_view name,
                              win::DWORD value);
// Removes a key with everything under it; a missing key is no error.
base::Error removeRegistryKey(RegistryHive hive, std::string_view keyPath);
base::Error removeRegistryValue(RegistryHive hive, std::string_view keyPath, std::string_view name);

// nullopt when the key or the value is missing.
base::Result<std::optional<RegistryValue>> readRegistryValue(RegistryHive hive,
                                                             std::string_view keyPath,
                                                             std::string_view name);
bool registryKeyExists(RegistryHive hive, std::string_view keyPath);

// The text of a string value up to its first NUL, as UTF-8.
std::string registryText(const RegistryValue& value);

}  // namespace winsim
