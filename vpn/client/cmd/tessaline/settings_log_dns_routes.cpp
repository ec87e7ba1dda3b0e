#include "vpn/client/cmd/tessaline/settings_log_dns_routes.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "vpn/client/cmd/tessaline/appdata.h"
#include "vpn/client/cmd/tessaline/diagnostic_windows.h"

namespace tessaline {

bool loadLogDNSRoutesSetting() {
  auto dir = appDataDir();
  if (!dir.ok()) return false;
  // The settings are a few hundred bytes; anything huge is not ours.
  constexpr int64_t kMaxSettingsBytes = 4 << 20;
  auto text = diagdetail::readFileTail((std::filesystem::path(*dir) / "settings.json").string(),
                                       kMaxSettingsBytes);
  if (!text.ok() || text->size() >= static_cast<size_t>(kMaxSettingsBytes)) return false;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("log_dns_routes");
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tessaline
