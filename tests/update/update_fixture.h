// The update suites' world: a fresh simulated host with its per-user
// folders, the testbed account service over HTTPS (trusted by its pin), and
// releases signed by the test publisher or by others.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/account-service/account_service.h"
#include "testbed/update-signing/update_signing.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/update/update_check.h"
#include "vpn/client/cmd/tessaline/update/update_check_coordinator.h"
#include "vpn/client/cmd/tessaline/update/update_download.h"
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

inline std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names in the folder, sorted; none when it is missing.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class updateWorld {
 public:
  updateWorld() : host_("tsl-update") {
    local_ = host_.root() / "AppData" / "Local";
    fs::create_directories(local_);
    ::setenv("LOCALAPPDATA", local_.c_str(), 1);
    ::testbed::accountService::options opts;
    opts.keepAlive = false;
    auto svc = ::testbed::accountService::start(opts);
    if (svc.ok()) svc_ = std::move(*svc);
    auto key = ::testbed::testPublisherKey();
    if (key.ok()) publisher_ = *key;
  }
  ~updateWorld() {
    if (svc_) svc_->stop();
    ::unsetenv("LOCALAPPDATA");
  }

  bool ready() const { return svc_ && publisher_ && !host_.root().empty(); }
  ::testbed::accountService& service() { return *svc_; }
  std::string gateway() const { return svc_->gateway(); }
  std::string pin() const { return svc_->leafPin(); }
  const ::testbed::signingKey& publisher() const { return publisher_; }
  fs::path updatesDir() const { return local_ / "Korvestane" / "updates"; }
  fs::path logPath() const { return host_.appDir() / "diagnostic.log"; }
  const fs::path& root() const { return host_.root(); }

  // A release executable's bytes: content of its own, signed as asked.
  std::string release(const std::string& version, const std::string& platform = "windows",
                      const ::testbed::signingKey* key = nullptr) const {
    std::string content = "MZ release " + version + std::string(3000, 'x');
    auto signedBytes = ::testbed::signRelease(content, key ? *key : publisher_, version, platform);
    return signedBytes.ok() ? *signedBytes : std::string();
  }

  // Publishes bytes as version at /downloads/<name> with the manifest of
  // them; the manifest may be adjusted first.
  nlohmann::json publish(const std::string& version, const std::string& bytes,
                         ::testbed::downloadFault fault = ::testbed::downloadFault::none,
                         const std::function<void(nlohmann::json&)>& adjust = nullptr) {
    std::string path = "/downloads/release-" + version + ".exe";
    nlohmann::json m = ::testbed::releaseManifest(version, "windows", bytes, path);
    if (adjust) adjust(m);
    svc_->updates().publish("windows", {m});
    svc_->updates().serveDownload(path, {bytes, fault});
    return m;
  }

  updateCheckOutcome check() {
    auto [lease, admitted] = checks_.begin(false);
    if (!admitted) return {};
    return runUpdateCheck(checks_, lease, gateway(), pin());
  }
  updateCheckCoordinator& checks() { return checks_; }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  freshHostFolders host_;
  fs::path local_;
  std::unique_ptr<::testbed::accountService> svc_;
  ::testbed::signingKey publisher_;
  updateCheckCoordinator checks_;
};

}  // namespace tessaline::testing
