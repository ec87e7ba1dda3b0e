/*
 * Adds, removes and looks up a single named value under the current user's Run key. Each public
 * function opens the key with just the access it needs, hands it to an owning pointer that closes
 * it on every later return, and wraps a failed Windows status in a readable error. The written
 * value is the running executable's path, quoted and converted to UTF-16. A missing value counts
 * as success on removal and as false on lookup.
 */
#include "vpn/client/cmd/tessaline/ui/autostart_windows.h"

#include <memory>
#include <string>
#include <type_traits>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/winreg.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"

namespace tessaline {
namespace {

constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kValueName[] = u"Tessaline";

struct keyCloser {
  void operator()(win::HKEY key) const { win::RegCloseKey(key); }
};
using ownedKey = std::unique_ptr<std::remove_pointer_t<win::HKEY>, keyCloser>;

base::Error winCode(win::LSTATUS rc) {
  return base::winError(static_cast<uint32_t>(rc));
}

base::Result<std::string> quotedExecutablePath() {
  auto exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  // Quoting is all the value gets: a quote inside the path would end it early
  // and let the rest pass as arguments.
  if (exe->empty() || exe->find('"') != std::string::npos) {
    return base::errorf("недопустимый путь %q", *exe);
  }
  // A path such as C:\My Apps\a.exe gets quotes around it, so that the space does not split it
  // into a program and an argument.
  return "\"" + *exe + "\"";
}

base::Error writeRunValue(win::HKEY key) {
  auto path = quotedExecutablePath();
  if (!path.ok()) return base::wrap("не удалось определить путь к приложению", path.error());
  auto wide = base::toUtf16(*path);
  if (!wide.ok()) return base::wrap("не удалось определить путь к приложению", wide.error());
  // The registry counts bytes and wants the terminator of a REG_SZ included: 20 characters, quotes
  // among them, give (20 + 1) * 2 = 42.
  auto bytes = static_cast<win::DWORD>((wide->size() + 1) * sizeof(char16_t));
  auto rc = win::RegSetValueExW(key, kValueName, 0, win::REG_SZ,
                                reinterpret_cast<const win::BYTE*>(wide->c_str()), bytes);
  if (rc != win::ERROR_SUCCESS) return base::wrap("не удалось прописать автозапуск", winCode(rc));
  return {};
}

base::Error removeRunValue(win::HKEY key) {
  auto rc = win::RegDeleteValueW(key, kValueName);
  if (rc == win::ERROR_SUCCESS || rc == win::ERROR_FILE_NOT_FOUND) return {};
  return base::wrap("не удалось убрать автозапуск", winCode(rc));
}

}  // namespace

base::Error setAutoStart(bool enable) {
  win::HKEY raw = nullptr;
  // Opens the key or creates it if absent, so writing also works for a user without one.
  // KEY_SET_VALUE covers both setting and deleting a value.
  auto rc = win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kRunKey, 0, nullptr,
                                 win::REG_OPTION_NON_VOLATILE, win::KEY_SET_VALUE, nullptr, &raw,
                                 nullptr);
  if (rc != win::ERROR_SUCCESS) {
    return base::wrap("не удалось открыть раздел реестра автозапуска", winCode(rc));
  }
  ownedKey key(raw);
  return enable ? writeRunValue(key.get()) : removeRunValue(key.get());
}

base::Result<bool> autoStartRegistered() {
  win::HKEY raw = nullptr;
  // Opened, not created, so that a lookup leaves the registry as it was; a missing key simply
  // means not registered.
  auto rc = win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kRunKey, 0, win::KEY_QUERY_VALUE, &raw);
  if (rc == win::ERROR_FILE_NOT_FOUND) return false;
  if (rc != win::ERROR_SUCCESS) {
    return base::wrap("не удалось открыть раздел реестра автозапуска", winCode(rc));
  }
  ownedKey key(raw);
  // With no buffers for type, data or size, the call only tells whether the value exists.
  rc = win::RegQueryValueExW(key.get(), kValueName, nullptr, nullptr, nullptr, nullptr);
  if (rc == win::ERROR_FILE_NOT_FOUND) return false;
  if (rc != win::ERROR_SUCCESS) {
    return base::wrap("не удалось прочитать значение автозапуска", winCode(rc));
  }
  return true;
}

}  // namespace tessaline
