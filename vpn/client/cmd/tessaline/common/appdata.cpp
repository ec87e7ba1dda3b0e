#include "vpn/client/cmd/tessaline/common/appdata.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Creates dir and its missing parents with owner-only bits; folders that
// already exist keep theirs.
base::Error makeFolderAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::errorf("mkdir %s: %s", dir.string(), errnoText(ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = makeFolderAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Another process may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return base::errorf("mkdir %s: %s", dir.string(), errnoText(e));
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> appDataDir() {
  static const base::Error errNotSet = base::newError("%APPDATA% is not set");
  const char* root = std::getenv("APPDATA");
  if (root == nullptr || *root == '\0') return errNotSet;
  fs::path dir = (fs::path(root) / "Tessaline").lexically_normal();
  if (base::Error err = makeFolderAll(dir)) return err;
  return dir.string();
}

}  // namespace tessaline
