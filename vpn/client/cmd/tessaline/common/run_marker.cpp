#include "vpn/client/cmd/tessaline/common/run_marker.h"

#include "base/utf16.h"
#include "platform/win/fileapi.h"

namespace tessaline {

const base::Error errWorkerStopRequested = base::newError("VPN-worker получил команду остановки");

bool workerShouldRun(std::string_view runMarkerPath) {
  auto w = base::toUtf16(runMarkerPath);
  if (!w.ok()) return true;
  if (win::GetFileAttributesW(w->c_str()) != win::INVALID_FILE_ATTRIBUTES) return true;
  win::DWORD code = win::GetLastError();
  return code != win::ERROR_FILE_NOT_FOUND && code != win::ERROR_PATH_NOT_FOUND;
}

}  // namespace tessaline
