#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {
namespace {

// At most limit + 1 bytes, so an oversized file is told apart without
// reading all of it.
base::Result<std::string> readBounded(const std::string& path, size_t limit) {
  return readFileHead(path, limit + 1);
}

// A decoded catalogue whose presets pass validation, the validated list in place.
base::Result<routingPresetCatalog> decodeValidated(std::string_view bytes) {
  auto c = decodeRoutingPresetCatalog(bytes);
  if (!c.ok()) return base::errorf("decoding: %w", c.error());
  auto presets = validateRoutingPresets(c->Presets);
  if (!presets.ok()) return base::errorf("validating: %w", presets.error());
  c->Presets = std::move(*presets);
  return c;
}

std::string historyFilePath(const std::string& cachePath) {
  return cachePath + ".history.json";
}

}  // namespace

std::mutex& routingPresetCatalogMu() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> routingPresetCachePath() {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / "routing-presets.json").string();
}

base::Result<routingPresetCatalog> readRoutingPresetCatalogFile(const std::string& path) {
  auto bytes = readBounded(path, kRoutingPresetCatalogFileLimit);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kRoutingPresetCatalogFileLimit) {
    return base::errorf("%s: file exceeds %d bytes", path, kRoutingPresetCatalogFileLimit);
  }
  auto c = decodeValidated(*bytes);
  if (!c.ok()) return base::errorf("%s: %w", path, c.error());
  return c;
}

loadedRoutingPresetCatalog loadRoutingPresetCatalogFile(const std::string& path) {
  auto c = readRoutingPresetCatalogFile(path);
  if (!c.ok()) return {};
  return {std::move(*c), true};
}

base::Result<std::vector<routingPresetCatalog>> readRoutingPresetCatalogHistory(
    const std::string& cachePath) {
  std::string path = historyFilePath(cachePath);
  auto bytes = readWholeFile(path);
  if (!bytes.ok()) return bytes.error();
  auto doc = parseJSONDocument(*bytes, jsonTrailing::refused);
  if (!doc.ok()) return base::errorf("%s: %w", path, doc.error());
  jsonFields in(*doc, "routing preset history");
  std::vector<routingPresetCatalog> out;
  if (const nlohmann::json* list = in.member("catalogs")) {
    if (!list->is_array()) return base::errorf("%s: field \"catalogs\": want array", path);
    for (const nlohmann::json& item : *list) {
      auto c = decodeValidated(item.dump());
      if (!c.ok()) return base::errorf("%s: entry %d: %w", path, out.size() + 1, c.error());
      if (base::trimSpace(c->Revision).empty()) {
        return base::errorf("%s: entry %d has no revision", path, out.size() + 1);
      }
      out.push_back(std::move(*c));
    }
  }
  if (in.error()) return base::errorf("%s: %w", path, in.error());
  return out;
}

loadedRoutingPresetHistory loadRoutingPresetCatalogHistory(const std::string& cachePath) {
  auto h = readRoutingPresetCatalogHistory(cachePath);
  if (!h.ok()) return {};
  return {std::move(*h), true};
}

base::Error archiveRoutingPresetCatalog(const std::string& cachePath,
                                        const routingPresetCatalog& catalog) {
  loadedRoutingPresetHistory history = loadRoutingPresetCatalogHistory(cachePath);
  std::string revision = base::trimmed(catalog.Revision);
  std::vector<routingPresetCatalog> kept;
  for (auto& c : history.catalogs) {
    if (base::trimmed(c.Revision) != revision) kept.push_back(std::move(c));
  }
  kept.push_back(catalog);
  if (kept.size() > kRoutingPresetHistoryLimit) {
    kept.erase(kept.begin(), kept.end() - kRoutingPresetHistoryLimit);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : kept) list.push_back(routingPresetCatalogToJSON(c));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["catalogs"] = std::move(list);
  std::string bytes = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (base::Error err = writeRoutingPresetCatalogFile(historyFilePath(cachePath), bytes)) {
    return base::errorf("writing routing preset history: %w", err);
  }
  return {};
}

std::string routingPresetCatalogHistoryPath(const std::string& cachePath,
                                            std::string_view revision) {
  std::string key = "revision:" + base::trimmed(revision);
  return cachePath + ".history-" + base::sha256Hex(key).substr(0, 24);
}

base::Error writeRoutingPresetCatalogFile(const std::string& path, const std::string& bytes) {
  // Flushed before the rename, so a power loss leaves the old or the new file whole.
  return writeFileAtomic(path, bytes);
}

routingPresetCatalog loadRoutingPresetCatalog() {
  std::lock_guard lock(routingPresetCatalogMu());
  auto path = routingPresetCachePath();
  if (!path.ok()) return {};
  return loadRoutingPresetCatalogFile(*path).catalog;
}

routingPresetCatalog loadRoutingPresetCatalogForRevision(std::string_view revision) {
  std::lock_guard lock(routingPresetCatalogMu());
  auto path = routingPresetCachePath();
  if (!path.ok()) return {};
  loadedRoutingPresetCatalog current = loadRoutingPresetCatalogFile(*path);
  std::string want = base::trimmed(revision);
  if (want.empty()) return current.catalog;
  auto matches = [&](const routingPresetCatalog& c) { return base::trimmed(c.Revision) == want; };
  if (current.ok && matches(current.catalog)) return current.catalog;
  for (const char* suffix : {".applied", ".previous"}) {
    loadedRoutingPresetCatalog c = loadRoutingPresetCatalogFile(*path + suffix);
    if (c.ok && matches(c.catalog)) return c.catalog;
  }
  loadedRoutingPresetHistory history = loadRoutingPresetCatalogHistory(*path);
  for (auto it = history.catalogs.rbegin(); it != history.catalogs.rend(); ++it) {
    if (matches(*it)) return *it;
  }
  loadedRoutingPresetCatalog older =
      loadRoutingPresetCatalogFile(routingPresetCatalogHistoryPath(*path, want));
  if (older.ok && matches(older.catalog)) return older.catalog;
  return {};
}

base::Error saveRoutingPresetCatalog(const routingPresetCatalog& catalog) {
  std::lock_guard lock(routingPresetCatalogMu());
  auto path = routingPresetCachePath();
  if (!path.ok()) return path.error();
  std::string bytes;
  try {
    bytes = encodeRoutingPresetCatalog(catalog);
  } catch (const std::exception& e) {
    return base::errorf("encoding routing preset catalogue: %s", e.what());
  }
  if (auto existing = readWholeFile(*path); existing.ok()) {
    auto old = decodeRoutingPresetCatalog(*existing);
    if (old.ok() && validateRoutingPresets(old->Presets).ok() &&
        routingPresetCatalogIdentity(*old) != routingPresetCatalogIdentity(catalog)) {
      if (!base::trimSpace(old->Revision).empty()) {
        if (base::Error err = archiveRoutingPresetCatalog(*path, *old)) return err;
      }
      if (base::Error err = writeRoutingPresetCatalogFile(*path + ".previous", *existing)) {
        return base::errorf("writing previous routing preset catalogue: %w", err);
      }
    }
  }
  return writeRoutingPresetCatalogFile(*path, bytes);
}

base::Error markRoutingPresetCatalogApplied(const routingPresetCatalog& catalog) {
  std::lock_guard lock(routingPresetCatalogMu());
  auto path = routingPresetCachePath();
  if (!path.ok()) return path.error();
  std::string appliedPath = *path + ".applied";
  loadedRoutingPresetCatalog applied = loadRoutingPresetCatalogFile(appliedPath);
  if (applied.ok &&
      routingPresetCatalogIdentity(applied.catalog) == routingPresetCatalogIdentity(catalog)) {
    return {};
  }
  std::string bytes;
  try {
    bytes = encodeRoutingPresetCatalog(catalog);
  } catch (const std::exception& e) {
    return base::errorf("encoding routing preset catalogue: %s", e.what());
  }
  return writeRoutingPresetCatalogFile(appliedPath, bytes);
}

}  // namespace tessaline
