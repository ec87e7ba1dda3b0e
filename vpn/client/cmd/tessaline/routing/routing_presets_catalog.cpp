#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

namespace tessaline {
namespace {

constexpr size_t kMaxPresets = 256;
constexpr size_t kMaxNameRunes = 80;
constexpr size_t kMaxDomainEntries = 500;
constexpr size_t kMaxApplicationEntries = 200;
constexpr size_t kMaxAndroidEntries = 200;

// Code points as Go counts them: every invalid byte is one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        for (size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    i += len;
  }
  return n;
}

void decodeTime(jsonFields& in, std::string_view key, presetTime& out) {
  const nlohmann::json* v = in.member(key);
  if (!v) return;
  if (!v->is_string()) {
    in.fail(base::errorf("routing preset: field %q: want RFC 3339 time text", std::string(key)));
    return;
  }
  auto t = parsePresetTime(v->get_ref<const std::string&>());
  if (!t.ok()) {
    in.fail(t.error());
    return;
  }
  out = *t;
}

bool isAndroidPart(std::string_view part) {
  if (part.empty() || part[0] < 'a' || part[0] > 'z') return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string presetLower(std::string_view s) {
  return lowerUnicode(s);
}

std::string trafficModeForRoutingPresetMode(std::string_view presetMode) {
  return presetMode == kPresetModeOnlySelected ? "only_domains" : "exclude_domains";
}

std::vector<std::string> routingPreset::routingModes() const {
  if (!Modes.empty()) return Modes;
  std::string mode = base::trimmed(Mode);
  if (!mode.empty()) return {mode};
  return {};
}

bool routingPreset::supportsMode(std::string_view presetMode) const {
  for (const std::string& m : routingModes()) {
    if (m == presetMode) return true;
  }
  return false;
}

base::Error unmarshalRoutingPreset(const nlohmann::json& doc, routingPreset& out) {
  jsonFields in(doc, "routing preset");
  in.text("id", out.ID);
  in.text("name", out.Name);
  in.texts("modes", out.Modes);
  in.text("mode", out.Mode);
  in.texts("domains", out.Domains);
  in.texts("windows_applications", out.WindowsApplications);
  in.texts("android_packages", out.AndroidPackages);
  in.flag("enabled", out.Enabled);
  in.integer("sort_order", out.SortOrder);
  decodeTime(in, "updated_at", out.UpdatedAt);
  if (in.error()) return in.error();
  // The raw-key test is exact, unlike the field match above.
  if (doc.is_object() && doc.contains("modes")) out.modesPresent = true;
  return {};
}

base::Result<routingPresetCatalog> decodeRoutingPresetCatalog(std::string_view text) {
  auto doc = parseJSONDocument(text, jsonTrailing::refused);
  if (!doc.ok()) return doc.error();
  routingPresetCatalog c;
  jsonFields in(*doc, "routing preset catalogue");
  in.text("revision", c.Revision);
  in.text("etag", c.ETag);
  if (const nlohmann::json* list = in.member("presets")) {
    if (!list->is_array()) {
      in.fail(base::newError("routing preset catalogue: field \"presets\": want array"));
    } else {
      for (const nlohmann::json& item : *list) {
        routingPreset p;
        if (base::Error err = unmarshalRoutingPreset(item, p)) return err;
        c.Presets.push_back(std::move(p));
      }
    }
  }
  decodeTime(in, "validated_at", c.ValidatedAt);
  if (in.error()) return in.error();
  return c;
}

nlohmann::ordered_json routingPresetToJSON(const routingPreset& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  if (!p.Modes.empty()) o["modes"] = p.Modes;
  o["mode"] = p.Mode;
  o["domains"] = p.Domains;
  if (!p.WindowsApplications.empty()) o["windows_applications"] = p.WindowsApplications;
  if (!p.AndroidPackages.empty()) o["android_packages"] = p.AndroidPackages;
  o["enabled"] = p.Enabled;
  if (p.SortOrder != 0) o["sort_order"] = p.SortOrder;
  o["updated_at"] = formatPresetTime(p.UpdatedAt);
  return o;
}

nlohmann::ordered_json routingPresetCatalogToJSON(const routingPresetCatalog& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["revision"] = c.Revision;
  if (!c.ETag.empty()) o["etag"] = c.ETag;
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const routingPreset& p : c.Presets) presets.push_back(routingPresetToJSON(p));
  o["presets"] = std::move(presets);
  o["validated_at"] = formatPresetTime(c.ValidatedAt);
  return o;
}

std::string encodeRoutingPresetCatalog(const routingPresetCatalog& catalog) {
  // Invalid UTF-8 is written as U+FFFD rather than failing the save.
  return routingPresetCatalogToJSON(catalog).dump(2, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

base::Result<routingPreset> normalizeRoutingPresetModes(const routingPreset& preset) {
  std::string mode = base::trimmed(preset.Mode);
  if (!mode.empty() && mode != kPresetModeOnlySelected && mode != kPresetModeAllExcept) {
    return base::errorf("неподдерживаемый режим %q", mode);
  }
  std::vector<std::string> modes = preset.Modes;
  // A "modes" key that is present but null or empty never falls back to mode.
  if (modes.empty() && !preset.modesPresent && !mode.empty()) modes = {mode};
  if (modes.empty()) return base::newError("не указан ни один режим маршрутизации");
  if (modes.size() > 2) return base::newError("указано больше двух режимов маршрутизации");
  bool only = false, except = false;
  for (const std::string& raw : modes) {
    std::string m = base::trimmed(raw);
    bool* seen = m == kPresetModeOnlySelected ? &only
                 : m == kPresetModeAllExcept  ? &except
                                              : nullptr;
    if (!seen) return base::errorf("неподдерживаемый режим %q", m);
    if (*seen) return base::errorf("режим %q указан повторно", m);
    *seen = true;
  }
  std::vector<std::string> canonical;
  if (only) canonical.emplace_back(kPresetModeOnlySelected);
  if (except) canonical.emplace_back(kPresetModeAllExcept);
  if (!mode.empty() && mode != canonical.front()) {
    return base::errorf("устаревшее поле mode=%q не соответствует первому режиму modes=%q", mode,
                        canonical.front());
  }
  routingPreset out = preset;
  out.Modes = std::move(canonical);
  out.Mode = out.Modes.front();
  out.modesPresent = true;
  return out;
}

base::Result<std::vector<std::string>> normalizeRoutingPresetDomains(
    const std::vector<std::string>& domains) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : domains) {
    std::string t = base::trimmed(entry);
    // Presets carry bare names only: no masks, URLs, ports or credentials.
    if (t.rfind("*.", 0) == 0 || t.find_first_of("/:@ \t\r\n") != std::string::npos) {
      return base::errorf("некорректный DNS-домен: %s", entry);
    }
    auto d = normalizeTrafficDomain(entry);
    if (!d.ok()) return d.error();
    if (seen.insert(*d).second) kept.push_back(*d);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

base::Result<std::vector<std::string>> normalizeRoutingPresetAndroidPackages(
    const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : ids) {
    std::string id = presetLower(base::trimSpace(entry));
    bool ok = id.find('.') != std::string::npos;
    for (size_t start = 0; ok;) {
      size_t dot = id.find('.', start);
      ok = isAndroidPart(std::string_view(id).substr(
          start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!ok) return base::errorf("некорректный Android package ID: %s", entry);
    if (seen.insert(id).second) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

base::Result<std::vector<routingPreset>> validateRoutingPresets(
    const std::vector<routingPreset>& presets) {
  if (presets.size() > kMaxPresets) {
    return base::errorf("catalog contains too many routing presets: %d", presets.size());
  }
  std::vector<routingPreset> kept;
  std::set<std::string> ids, names;
  for (size_t i = 0; i < presets.size(); ++i) {
    routingPreset p = presets[i];
    p.ID = base::trimmed(p.ID);
    p.Name = base::trimmed(p.Name);
    if (p.ID.empty()) return base::errorf("пресет %d не содержит идентификатор", i + 1);
    if (p.Name.empty() || runeCount(p.Name) > kMaxNameRunes) {
      return base::errorf("пресет %q содержит некорректное название", p.ID);
    }
    auto modes = normalizeRoutingPresetModes(p);
    if (!modes.ok()) return base::errorf("пресет %q: %w", p.ID, modes.error());
    p = std::move(*modes);
    if (!ids.insert(presetLower(p.ID)).second) {
      return base::errorf("каталог содержит повторяющийся идентификатор пресета %q", p.ID);
    }
    if (!names.insert(presetLower(p.Name)).second) {
      return base::errorf("каталог содержит повторяющееся название пресета %q", p.Name);
    }
    if (p.Domains.size() > kMaxDomainEntries ||
        p.WindowsApplications.size() > kMaxApplicationEntries ||
        p.AndroidPackages.size() > kMaxAndroidEntries) {
      return base::errorf("пресет %q превышает допустимый размер", p.ID);
    }
    auto domains = normalizeRoutingPresetDomains(p.Domains);
    if (!domains.ok()) return base::errorf("пресет %q: %w", p.ID, domains.error());
    p.Domains = std::move(*domains);
    for (const std::string& app : p.WindowsApplications) {
      if (base::trimSpace(app).empty() ||
          app.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return base::errorf("пресет %q содержит некорректное Windows-приложение", p.ID);
      }
    }
    auto apps = normalizeTrafficApplications(p.WindowsApplications);
    if (!apps.ok()) return base::errorf("пресет %q: %w", p.ID, apps.error());
    p.WindowsApplications = std::move(*apps);
    auto android = normalizeRoutingPresetAndroidPackages(p.AndroidPackages);
    if (!android.ok()) return base::errorf("пресет %q: %w", p.ID, android.error());
    p.AndroidPackages = std::move(*android);
    if (p.Domains.empty() && p.WindowsApplications.empty()) {
      if (p.AndroidPackages.empty()) {
        return base::errorf("пресет %q не содержит доменов или приложений", p.ID);
      }
      continue;  // Android only: nothing to apply on Windows
    }
    kept.push_back(std::move(p));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const routingPreset& a, const routingPreset& b) {
    if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
    return presetLower(a.Name) < presetLower(b.Name);
  });
  return kept;
}

bool routingPresetCatalogAvailable(const routingPresetCatalog& c) {
  return !base::trimSpace(c.Revision).empty() || !base::trimSpace(c.ETag).empty() ||
         !c.Presets.empty();
}

std::string routingPresetCatalogIdentity(const routingPresetCatalog& c) {
  std::string revision = base::trimmed(c.Revision);
  if (!revision.empty()) return "revision:" + revision;
  return "etag:" + base::trimmed(c.ETag);
}

std::string routingPresetCatalogContent(const routingPresetCatalog& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const routingPreset& p : c.Presets) {
    auto normalised = normalizeRoutingPresetModes(p);
    list.push_back(routingPresetToJSON(normalised.ok() ? *normalised : p));
  }
  return base::sha256Hex(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<routingPreset> routingPresetByID(std::string_view id,
                                               const routingPresetCatalog& catalog) {
  std::string want = presetLower(base::trimSpace(id));
  for (const routingPreset& p : catalog.Presets) {
    if (presetLower(p.ID) == want) return p;
  }
  return std::nullopt;
}

}  // namespace tessaline
