// A fresh simulated host and application data folder for one test: made in
// a temporary folder, named in the environment, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tessaline::testing {

class freshHostFolders {
 public:
  // Empty root() when the temporary folder could not be made.
  explicit freshHostFolders(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return;
    root_ = buf.data();
    fs::create_directories(root_ / "host");
    fs::create_directories(root_ / "AppData" / "Roaming");
    ::setenv("TESSALINE_WINSIM_DIR", (root_ / "host").c_str(), 1);
    ::setenv("APPDATA", (root_ / "AppData" / "Roaming").c_str(), 1);
  }
  ~freshHostFolders() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  freshHostFolders(const freshHostFolders&) = delete;
  freshHostFolders& operator=(const freshHostFolders&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appDir() const { return root_ / "AppData" / "Roaming" / "Tessaline"; }

 private:
  std::filesystem::path root_;
};

}  // namespace tessaline::testing
