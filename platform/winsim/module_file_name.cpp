// GetModuleFileNameW on the simulated host: the executable is /proc/self/exe.
#include <cstring>
#include <string>

#include "platform/win/libloaderapi.h"
#include "platform/winsim/host_paths.h"

namespace win {

DWORD GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
  if (module != nullptr) {
    // Modules mapped from memory have no file.
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto path = winsim::readLinkTarget("/proc/self/exe");
  if (!path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string wide = winsim::widePathOfHost(*path);
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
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
