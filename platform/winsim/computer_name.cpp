// The simulated host's computer name: TESSALINE_WINSIM_COMPUTERNAME, else the
// "computer_name" of the host document, else a fixed default.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/sysinfoapi.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

std::string configuredComputerName() {
  const char* env = std::getenv("TESSALINE_WINSIM_COMPUTERNAME");
  if (env != nullptr && *env != '\0') return env;
  auto host = readState("host");
  if (host.ok() && host->is_object()) {
    auto it = host->find("computer_name");
    if (it != host->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return "TESSALINE-PC";
}

}  // namespace
}  // namespace winsim

namespace win {

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto wide = base::toUtf16(winsim::configuredComputerName());
  std::u16string name = wide.ok() ? *wide : u"TESSALINE-PC";
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = u'\0';
  *size = static_cast<DWORD>(name.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
