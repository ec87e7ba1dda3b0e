// Fixtures of the routing preset suites: fresh host and application data
// folders per test, and small builders of presets and catalogues.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fresh_host.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

namespace tessaline::testing {

// Fresh TESSALINE_WINSIM_DIR and APPDATA under one temporary folder.
class FreshFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // APPDATA/Tessaline (created).
  std::filesystem::path appDir() const { return appDir_; }
  std::string cacheFile(const std::string& suffix = "") const {
    return (appDir_ / ("routing-presets.json" + suffix)).string();
  }

  std::optional<freshHostFolders> folders_;
  std::filesystem::path root_;
  std::filesystem::path appDir_;
};

routingPreset makePreset(const std::string& id, const std::vector<std::string>& modes,
                         const std::vector<std::string>& domains,
                         const std::vector<std::string>& apps = {});
routingPresetCatalog makeCatalog(
    const std::string& revision, const std::vector<routingPreset>& presets,
    std::chrono::system_clock::time_point validatedAt = std::chrono::system_clock::now());

}  // namespace tessaline::testing
