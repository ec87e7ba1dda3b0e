#include "vpn/client/cmd/tessaline/common/running_executable.h"

#include "base/utf16.h"
#include "platform/win/libloaderapi.h"

namespace tessaline {

base::Result<std::string> runningExecutable() {
  std::u16string buf(260, u'\0');
  for (;;) {
    win::DWORD n =
        win::GetModuleFileNameW(nullptr, buf.data(), static_cast<win::DWORD>(buf.size()));
    if (n == 0 && win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
      return base::winError(win::GetLastError());
    }
    if (n != 0 && n < buf.size()) {
      buf.resize(n);
      return base::fromUtf16(buf);
    }
    if (buf.size() >= 32768) return base::winError(win::ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tessaline
