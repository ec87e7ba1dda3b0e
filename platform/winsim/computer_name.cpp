// The simulated host's computer names. The NetBIOS name:
// TESSALINE_WINSIM_COMPUTERNAME, else the "computer_name" of the host
// document, else a fixed default. The DNS host name: the "host_name" of the
// host document, else the host name of the namespace's kernel.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/sysinfoapi.h"
#include "platform/winsim/posix_errors.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

std::string hostDocumentText(const char* key) {
  auto host = readState("host");
  if (host.ok() && host->is_object()) {
    auto it = host->find(key);
    if (it != host->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string configuredComputerName() {
  const char* env = std::getenv("TESSALINE_WINSIM_COMPUTERNAME");
  if (env != nullptr && *env != '\0') return env;
  std::string stored = hostDocumentText("computer_name");
  return stored.empty() ? "TESSALINE-PC" : stored;
}

// The host name without its domain; false with the Windows error when the
// kernel's cannot be read.
bool dnsHostName(std::string& name, win::DWORD& error) {
  name = hostDocumentText("host_name");
  if (name.empty()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      error = winErrorFromErrno(errno);
      return false;
    }
    name = buf;
  }
  name = name.substr(0, name.find('.'));
  return true;
}

// Copies name with its NUL into buffer as the computer-name calls do.
win::BOOL copyName(const std::u16string& name, win::LPWSTR buffer, win::LPDWORD size,
                   win::DWORD tooSmall) {
  win::DWORD needed = static_cast<win::DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    win::SetLastError(tooSmall);
    return win::FALSE;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(win::WCHAR));
  buffer[name.size()] = u'\0';
  *size = static_cast<win::DWORD>(name.size());
  win::SetLastError(win::ERROR_SUCCESS);
  return win::TRUE;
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
  return winsim::copyName(wide.ok() ? *wide : u"TESSALINE-PC", buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr || format < ComputerNameNetBIOS || format >= ComputerNameMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (format != ComputerNameDnsHostname && format != ComputerNamePhysicalDnsHostname) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string name;
  DWORD error = ERROR_SUCCESS;
  if (!winsim::dnsHostName(name, error)) {
    SetLastError(error);
    return FALSE;
  }
  auto wide = base::toUtf16(name);
  if (!wide.ok()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  return winsim::copyName(*wide, buffer, size, ERROR_MORE_DATA);
}

}  // namespace win
