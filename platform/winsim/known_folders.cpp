// Known folders of the signed-in user. The simulated logon hands each
// process its profile in USERPROFILE, APPDATA and LOCALAPPDATA (the test
// runner and the local host script set them); a profile without USERPROFILE
// is the host account's home. A folder the logon did not give is not known.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/win/shlobj.h"

namespace winsim {
namespace {

const char* folderVariable(const win::KNOWNFOLDERID& id) {
  if (id == win::FOLDERID_RoamingAppData) return "APPDATA";
  if (id == win::FOLDERID_LocalAppData) return "LOCALAPPDATA";
  if (id == win::FOLDERID_Profile) return "USERPROFILE";
  return nullptr;
}

const char* folderPath(const win::KNOWNFOLDERID& id) {
  const char* var = folderVariable(id);
  if (var == nullptr) return nullptr;
  const char* path = std::getenv(var);
  if ((path == nullptr || *path == '\0') && id == win::FOLDERID_Profile) path = std::getenv("HOME");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace
}  // namespace winsim

namespace win {

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
  (void)flags;
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  if (token != nullptr) return E_INVALIDARG;  // only the caller's own user
  const char* host = winsim::folderPath(id);
  if (host == nullptr) return HRESULT_FILE_NOT_FOUND;
  auto wide = base::toUtf16(host);
  if (!wide.ok()) return E_FAIL;
  auto* block = static_cast<WCHAR*>(std::malloc((wide->size() + 1) * sizeof(WCHAR)));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memcpy(block, wide->data(), wide->size() * sizeof(WCHAR));
  block[wide->size()] = u'\0';
  *path = block;
  return S_OK;
}

void CoTaskMemFree(LPVOID block) {
  std::free(block);
}

}  // namespace win
