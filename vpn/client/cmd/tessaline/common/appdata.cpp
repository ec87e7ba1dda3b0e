#include "vpn/client/cmd/tessaline/common/appdata.h"

#include <filesystem>

#include "base/utf16.h"
#include "platform/win/shlobj.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {

base::Result<std::string> appDataDir() {
  static const base::Error errNotSet = base::newError("%APPDATA% is not set");
  win::PWSTR root = nullptr;
  win::HRESULT hr =
      win::SHGetKnownFolderPath(win::FOLDERID_RoamingAppData, win::KF_FLAG_DEFAULT, nullptr, &root);
  std::string path = hr == win::S_OK ? base::fromUtf16(root) : "";
  win::CoTaskMemFree(root);
  if (path.empty()) return errNotSet;
  std::string dir = (std::filesystem::path(path) / "Tessaline").lexically_normal().string();
  if (base::Error err = makeFolderAll(dir)) return err;
  return dir;
}

}  // namespace tessaline
