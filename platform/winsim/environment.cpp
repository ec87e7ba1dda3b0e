// The environment block of a simulated process is its real one: each
// process of a test run is started with the variables its logon would give.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/processenv.h"

namespace winsim {
namespace {

std::string narrow(const win::WCHAR* w) {
  return base::fromUtf16(std::u16string_view(w));
}

// Copies text and its NUL when it fits; returns what Windows returns.
win::DWORD put(const std::u16string& text, win::LPWSTR buffer, win::DWORD size, bool nulCounts) {
  win::DWORD needed = static_cast<win::DWORD>(text.size() + 1);
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, text.data(), text.size() * sizeof(win::WCHAR));
  buffer[text.size()] = u'\0';
  return nulCounts ? needed : needed - 1;
}

const char* lookup(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return nullptr;
  return std::getenv(name.c_str());
}

}  // namespace
}  // namespace winsim

namespace win {

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = winsim::lookup(winsim::narrow(name));
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto wide = base::toUtf16(value);
  if (!wide.ok()) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return winsim::put(*wide, buffer, size, false);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (src == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in(src), out;
  size_t i = 0;
  while (i < in.size()) {
    size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    if (close == std::u16string::npos) {
      out.push_back(in[i++]);
      continue;
    }
    const char* v = winsim::lookup(base::fromUtf16(in.substr(i + 1, close - i - 1)));
    if (v != nullptr) {
      if (auto wide = base::toUtf16(v); wide.ok()) {
        out += *wide;
        i = close + 1;
        continue;
      }
    }
    out.push_back(in[i++]);  // an unset name stays; its closing % may open the next
  }
  SetLastError(ERROR_SUCCESS);
  return winsim::put(out, dst, size, true);
}

}  // namespace win
