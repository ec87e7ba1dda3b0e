// The version strings of the simulated host's files: kept in their
// signature block (code_signature.h), signed or not. The block handed out
// is a list of UTF-16 name and value pairs, each NUL-terminated, ended by an
// empty name.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/utf16.h"
#include "platform/win/winver.h"
#include "platform/winsim/code_signature.h"
#include "platform/winsim/signed_file_reader.h"

namespace winsim {
namespace {

bool versionBlock(win::LPCWSTR fileName, std::u16string& out) {
  codesign::signedFileReader reader(nullptr, fileName);
  if (!reader.ok()) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  auto found = codesign::readBlock(reader.size(), reader.reader());
  if (!found.ok() || !found->has_value()) {
    win::SetLastError(win::ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  const codesign::block& b = **found;
  std::pair<const char*, const std::string*> entries[] = {
      {"ProductVersion", &b.version}, {"FileVersion", &b.version}, {"UpdatePlatform", &b.platform}};
  out.clear();
  for (const auto& [name, value] : entries) {
    auto v = base::toUtf16(*value);
    if (!v.ok()) {
      win::SetLastError(win::ERROR_RESOURCE_TYPE_NOT_FOUND);
      return false;
    }
    out += base::toUtf16(name).value();
    out += u'\0';
    out += *v;
    out += u'\0';
  }
  out += u'\0';
  return true;
}

}  // namespace
}  // namespace winsim

namespace win {

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle) *handle = 0;
  std::u16string block;
  if (!winsim::versionBlock(fileName, block)) return 0;
  return static_cast<DWORD>(block.size() * sizeof(char16_t));
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD len, LPVOID data) {
  std::u16string block;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!winsim::versionBlock(fileName, block)) return FALSE;
  size_t bytes = block.size() * sizeof(char16_t);
  if (len < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), bytes);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* len) {
  if (!block || !subBlock || !buffer || !len) return FALSE;
  // "\StringFileInfo\<language>\<name>"
  std::u16string_view path(subBlock);
  constexpr std::u16string_view prefix = u"\\StringFileInfo\\";
  if (!path.starts_with(prefix)) return FALSE;
  path.remove_prefix(prefix.size());
  size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos || slash == 0) return FALSE;
  std::u16string_view name = path.substr(slash + 1);
  const auto* p = static_cast<const char16_t*>(block);
  while (*p) {
    std::u16string_view entry(p);
    const char16_t* value = p + entry.size() + 1;
    std::u16string_view v(value);
    if (entry == name) {
      *buffer = const_cast<char16_t*>(value);
      *len = static_cast<UINT>(v.size() + 1);
      return TRUE;
    }
    p = value + v.size() + 1;
  }
  return FALSE;
}

}  // namespace win
