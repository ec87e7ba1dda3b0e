#include "vpn/client/cmd/tessaline/common/environment.h"

#include "base/utf16.h"
#include "platform/win/processenv.h"

namespace tessaline {

std::string environmentValue(const char* name) {
  auto wideName = base::toUtf16(name);
  if (!wideName.ok()) return "";
  std::u16string buf(win::GetEnvironmentVariableW(wideName->c_str(), nullptr, 0), u'\0');
  if (buf.empty()) return "";
  win::DWORD n = win::GetEnvironmentVariableW(wideName->c_str(), buf.data(),
                                              static_cast<win::DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return base::fromUtf16(buf);
}

}  // namespace tessaline
