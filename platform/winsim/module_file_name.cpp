// GetModuleFileNameW on the simulated host: the executable is /proc/self/exe.
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/libloaderapi.h"

namespace win {

DWORD GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
  if (module != nullptr) {
    // Modules mapped from memory have no file.
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  std::u16string wide;
  {
    // Bytes that are not UTF-8 cannot name a Windows file; show them as U+FFFD.
    std::string valid;
    for (size_t i = 0; i < path.size();) {
      char32_t cp = 0;
      size_t len = base::decodeUtf8(path, i, cp);
      if (len == 0) {
        base::appendUtf8(valid, 0xFFFD);
        ++i;
      } else {
        valid.append(path, i, len);
        i += len;
      }
    }
    auto converted = base::toUtf16(valid);
    if (!converted.ok()) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    wide = std::move(*converted);
  }
  if (filename == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() + 1 > size) {
    std::memcpy(filename, wide.data(), (size - 1) * sizeof(WCHAR));
    filename[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(filename, wide.data(), wide.size() * sizeof(WCHAR));
  filename[wide.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

}  // namespace win
