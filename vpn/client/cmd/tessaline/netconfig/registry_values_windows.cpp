#include "vpn/client/cmd/tessaline/netconfig/registry_values_windows.h"

#include <vector>

#include "base/utf16.h"

#include "platform/win/winreg.h"

namespace tessaline {

registryKey& registryKey::operator=(registryKey&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

registryKey::~registryKey() {
  close();
}

namespace {

base::Result<registryKey> openKey(const std::string& path, win::REGSAM access) {
  auto wide = base::toUtf16(path);
  if (!wide) return wide.error();
  win::HKEY key = nullptr;
  auto rc = win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, wide->c_str(), 0, access, &key);
  if (rc != 0) return base::winError(static_cast<uint32_t>(rc));
  return registryKey(key);
}

}  // namespace

base::Result<std::string> registryKey::readString(std::string_view name) const {
  auto wide = base::toUtf16(name);
  if (!wide) return wide.error();
  auto key = static_cast<win::HKEY>(handle_);
  win::DWORD type = 0, size = 0;
  auto rc = win::RegQueryValueExW(key, wide->c_str(), nullptr, &type, nullptr, &size);
  if (rc != 0) return base::winError(static_cast<uint32_t>(rc));
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ)
    return base::winError(win::ERROR_UNSUPPORTED_TYPE);
  std::vector<win::BYTE> buf(size + sizeof(win::WCHAR));
  size = static_cast<win::DWORD>(buf.size());
  rc = win::RegQueryValueExW(key, wide->c_str(), nullptr, &type, buf.data(), &size);
  if (rc != 0) return base::winError(static_cast<uint32_t>(rc));
  std::u16string text(reinterpret_cast<const char16_t*>(buf.data()), size / sizeof(char16_t));
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return base::fromUtf16(text);
}

base::Error registryKey::setString(std::string_view name, std::string_view value) const {
  auto wideName = base::toUtf16(name);
  if (!wideName) return wideName.error();
  auto wideValue = base::toUtf16(value);
  if (!wideValue) return wideValue.error();
  auto rc =
      win::RegSetValueExW(static_cast<win::HKEY>(handle_), wideName->c_str(), 0, win::REG_SZ,
                          reinterpret_cast<const win::BYTE*>(wideValue->c_str()),
                          static_cast<win::DWORD>((wideValue->size() + 1) * sizeof(char16_t)));
  if (rc != 0) return base::winError(static_cast<uint32_t>(rc));
  return {};
}

base::Error registryKey::close() {
  if (!handle_) return {};
  auto rc = win::RegCloseKey(static_cast<win::HKEY>(handle_));
  handle_ = nullptr;
  if (rc != 0) return base::winError(static_cast<uint32_t>(rc));
  return {};
}

base::Result<registryKey> openLocalMachineKeyForQuery(const std::string& path) {
  return openKey(path, win::KEY_QUERY_VALUE);
}

base::Result<registryKey> openLocalMachineKeyForSetValue(const std::string& path) {
  return openKey(path, win::KEY_SET_VALUE);
}

}  // namespace tessaline
