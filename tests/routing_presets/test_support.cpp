#include "tests/routing_presets/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessaline::testing {

namespace fs = std::filesystem;

void FreshFoldersTest::SetUp() {
  folders_.emplace("routing-presets");
  ASSERT_FALSE(folders_->root().empty());
  root_ = folders_->root();
  appDir_ = folders_->appDir();
  fs::create_directories(appDir_);
}

void FreshFoldersTest::TearDown() {
  folders_.reset();
}

routingPreset makePreset(const std::string& id, const std::vector<std::string>& modes,
                         const std::vector<std::string>& domains,
                         const std::vector<std::string>& apps) {
  routingPreset p;
  p.ID = id;
  p.Name = "Name " + id;
  p.Modes = modes;
  p.modesPresent = true;
  p.Mode = modes.empty() ? "" : modes.front();
  p.Domains = domains;
  p.WindowsApplications = apps;
  p.Enabled = true;
  return p;
}

routingPresetCatalog makeCatalog(const std::string& revision,
                                 const std::vector<routingPreset>& presets,
                                 std::chrono::system_clock::time_point validatedAt) {
  routingPresetCatalog c;
  c.Revision = revision;
  c.Presets = presets;
  c.ValidatedAt = presetTime::fromSystem(validatedAt);
  return c;
}

}  // namespace tessaline::testing
