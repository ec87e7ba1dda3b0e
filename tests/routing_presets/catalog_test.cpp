// The catalogue record: decoding, validation limits and messages, mode
// normalisation, content digest, identity and lookup.
#include <gtest/gtest.h>

#include <functional>

#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"

namespace tessaline {
namespace {

using testing::makeCatalog;
using testing::makePreset;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> numberedDomains(int n, int distinct) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("d" + std::to_string(i % distinct) + ".example");
  return out;
}

struct validationCase {
  const char* name;
  std::function<std::vector<routingPreset>()> presets;
  const char* error;  // nullptr: passes
};

TEST(RoutingPresetValidation, LimitsAndMessages) {
  auto one = [](std::function<void(routingPreset&)> edit) {
    return [edit] {
      routingPreset p = makePreset("p1", {"all_except"}, {"a.example"});
      edit(p);
      return std::vector<routingPreset>{p};
    };
  };
  auto many = [](int n) {
    return [n] {
      std::vector<routingPreset> out;
      for (int i = 0; i < n; ++i)
        out.push_back(makePreset("p" + std::to_string(i), {"all_except"}, {"a.example"}));
      return out;
    };
  };
  const validationCase cases[] = {
      {"256 presets", many(256), nullptr},
      {"257 presets", many(257), "catalog contains too many routing presets: 257"},
      {"blank id", one([](routingPreset& p) { p.ID = "  "; }),
       "пресет 1 не содержит идентификатор"},
      {"80 Cyrillic letters", one([](routingPreset& p) { p.Name = repeat("ж", 80); }), nullptr},
      {"81 Cyrillic letters", one([](routingPreset& p) { p.Name = repeat("ж", 81); }),
       "пресет \"p1\" содержит некорректное название"},
      {"name of spaces", one([](routingPreset& p) { p.Name = "   "; }),
       "пресет \"p1\" содержит некорректное название"},
      {"duplicate id in other case",
       [] {
         auto b = makePreset("P1", {"all_except"}, {"b.example"});
         b.Name = "Other";
         return std::vector<routingPreset>{makePreset("p1", {"all_except"}, {"a.example"}), b};
       },
       "каталог содержит повторяющийся идентификатор пресета \"P1\""},
      {"duplicate name in other case",
       [] {
         auto b = makePreset("p2", {"all_except"}, {"b.example"});
         b.Name = "NAME P1";
         return std::vector<routingPreset>{makePreset("p1", {"all_except"}, {"a.example"}), b};
       },
       "каталог содержит повторяющееся название пресета \"NAME P1\""},
      {"501 domain entries, 10 distinct",
       one([](routingPreset& p) { p.Domains = numberedDomains(501, 10); }),
       "пресет \"p1\" превышает допустимый размер"},
      {"500 domain entries", one([](routingPreset& p) { p.Domains = numberedDomains(500, 500); }),
       nullptr},
      {"201 programs", one([](routingPreset& p) { p.WindowsApplications.assign(201, "a.exe"); }),
       "пресет \"p1\" превышает допустимый размер"},
      {"mask domain", one([](routingPreset& p) { p.Domains = {"*.example.com"}; }),
       "пресет \"p1\": некорректный DNS-домен: *.example.com"},
      {"domain with port", one([](routingPreset& p) { p.Domains = {"example.com:443"}; }),
       "пресет \"p1\": некорректный DNS-домен: example.com:443"},
      {"domain with path", one([](routingPreset& p) { p.Domains = {" example.com/x"}; }),
       "пресет \"p1\": некорректный DNS-домен:  example.com/x"},
      {"domain the rule parser refuses", one([](routingPreset& p) { p.Domains = {"a_b.com"}; }),
       "пресет \"p1\": некорректный домен \"a_b.com\" — используйте ASCII/Punycode"},
      {"program with a line feed",
       one([](routingPreset& p) { p.WindowsApplications = {"a.exe\nb.exe"}; }),
       "пресет \"p1\" содержит некорректное Windows-приложение"},
      {"blank program", one([](routingPreset& p) { p.WindowsApplications = {" "}; }),
       "пресет \"p1\" содержит некорректное Windows-приложение"},
      {"program that is no .exe",
       one([](routingPreset& p) { p.WindowsApplications = {"setup.msi"}; }),
       "пресет \"p1\": некорректный путь к программе \"setup.msi\" — выберите файл .exe"},
      {"Android id with one part", one([](routingPreset& p) { p.AndroidPackages = {"app"}; }),
       "пресет \"p1\": некорректный Android package ID: app"},
      {"Android id with an empty part",
       one([](routingPreset& p) { p.AndroidPackages = {"com..app"}; }),
       "пресет \"p1\": некорректный Android package ID: com..app"},
      {"Android part starting with a digit",
       one([](routingPreset& p) { p.AndroidPackages = {"com.1app"}; }),
       "пресет \"p1\": некорректный Android package ID: com.1app"},
      {"nothing at all", one([](routingPreset& p) { p.Domains.clear(); }),
       "пресет \"p1\" не содержит доменов или приложений"},
  };
  for (const auto& c : cases) {
    auto out = validateRoutingPresets(c.presets());
    if (c.error) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    }
  }
}

struct modeCase {
  std::vector<std::string> modes;
  bool modesPresent;
  std::string mode;
  std::vector<std::string> want;  // empty: fails
  const char* error;
};

TEST(RoutingPresetValidation, ModeNormalisation) {
  const modeCase cases[] = {
      {{}, false, "all_except", {"all_except"}, nullptr},
      {{}, true, "all_except", {}, "не указан ни один режим маршрутизации"},
      {{"all_except", "only_selected"},
       true,
       "all_except",
       {},
       "устаревшее поле mode=\"all_except\" не соответствует первому режиму "
       "modes=\"only_selected\""},
      {{"all_except", " only_selected "}, true, "", {"only_selected", "all_except"}, nullptr},
      {{"only_selected", "only_selected"}, true, "", {}, "режим \"only_selected\" указан повторно"},
      {{"bogus", "x", "y"}, true, "", {}, "указано больше двух режимов маршрутизации"},
      {{"All_Except"}, true, "", {}, "неподдерживаемый режим \"All_Except\""},
      {{"all_except"}, true, " weird ", {}, "неподдерживаемый режим \"weird\""},
  };
  for (const auto& c : cases) {
    routingPreset p = makePreset("p1", c.modes, {"a.example"});
    p.modesPresent = c.modesPresent;
    p.Mode = c.mode;
    auto out = normalizeRoutingPresetModes(p);
    if (c.error) {
      ASSERT_FALSE(out.ok()) << c.error;
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->Modes, c.want);
    EXPECT_EQ(out->Mode, c.want.front());
    EXPECT_TRUE(out->modesPresent);
  }
}

TEST(RoutingPresetValidation, NormalisesSortsAndDropsAndroidOnlyPresets) {
  routingPreset android = makePreset("droid", {"all_except"}, {});
  android.AndroidPackages = {"Com.Example.App"};
  routingPreset b = makePreset(" b ", {"only_selected"}, {"Z.example", "a.example.", "z.example"},
                               {"C:/Tools/../Tools/App.EXE", "c:\\tools\\app.exe"});
  b.Name = " beta ";
  b.AndroidPackages = {"Com.Example.App", "com.example.app"};
  routingPreset a = makePreset("a", {"all_except"}, {"x.example"});
  a.Name = "Alpha";
  routingPreset first = makePreset("first", {"all_except"}, {"y.example"});
  first.Name = "zeta";
  first.SortOrder = -1;
  // The Android-only preset's id still counts for later duplicates.
  routingPreset dup = makePreset("DROID", {"all_except"}, {"d.example"});
  dup.Name = "dup";

  auto out = validateRoutingPresets({android, b, a, first});
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].ID, "first");
  EXPECT_EQ((*out)[1].ID, "a");
  EXPECT_EQ((*out)[2].ID, "b");
  EXPECT_EQ((*out)[2].Name, "beta");
  EXPECT_EQ((*out)[2].Domains, (std::vector<std::string>{"a.example", "z.example"}));
  EXPECT_EQ((*out)[2].WindowsApplications, (std::vector<std::string>{"C:\\Tools\\App.EXE"}));
  EXPECT_EQ((*out)[2].AndroidPackages, (std::vector<std::string>{"com.example.app"}));

  auto refused = validateRoutingPresets({android, dup});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "каталог содержит повторяющийся идентификатор пресета \"DROID\"");
}

TEST(RoutingPresetRecord, DecodesWithGoRulesAndRoundTrips) {
  auto c = decodeRoutingPresetCatalog(R"({"revision":" 7 ","etag":"body-etag","presets":[
      {"id":"p1","name":"Банки","mode":"all_except","domains":["bank.example"],"enabled":true,
       "updated_at":"2024-05-01T10:00:00.5+03:00","unknown":1},
      {"ID":"p2","name":"Two","modes":null,"domains":["two.example"]},
      null],"validated_at":"2025-01-02T03:04:05Z"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->Presets.size(), 3u);
  EXPECT_FALSE(c->Presets[0].modesPresent);
  EXPECT_EQ(c->Presets[0].routingModes(), (std::vector<std::string>{"all_except"}));
  EXPECT_EQ(c->Presets[1].ID, "p2");  // field names also match in other case
  EXPECT_TRUE(c->Presets[1].modesPresent);
  EXPECT_TRUE(c->Presets[2].ID.empty());
  EXPECT_TRUE(c->Presets[1].UpdatedAt.isZero());

  // What is read is written back with its zone offset and fraction.
  auto again = decodeRoutingPresetCatalog(encodeRoutingPresetCatalog(*c));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Presets[0].UpdatedAt, c->Presets[0].UpdatedAt);
  EXPECT_EQ(formatPresetTime(c->Presets[0].UpdatedAt), "2024-05-01T10:00:00.5+03:00");
  EXPECT_EQ(formatPresetTime(again->ValidatedAt), "2025-01-02T03:04:05Z");
  EXPECT_EQ(formatPresetTime(presetTime{}), "0001-01-01T00:00:00Z");

  for (const char* bad :
       {R"({"presets":[{"id":5}]})", R"({"presets":[{"updated_at":"yesterday"}]})",
        R"({"presets":{}})", R"({"revision":"1"} trailing)",
        R"({"validated_at":"2025-02-30T00:00:00Z"})"}) {
    EXPECT_FALSE(decodeRoutingPresetCatalog(bad).ok()) << bad;
  }
}

TEST(RoutingPresetRecord, DigestIdentityAvailabilityAndLookup) {
  routingPresetCatalog a = makeCatalog("1", {makePreset("Bank", {"all_except"}, {"bank.example"})});
  routingPresetCatalog b = a;
  b.Revision = "2";
  b.ETag = "\"x\"";
  b.ValidatedAt = presetTime{};
  EXPECT_EQ(routingPresetCatalogContent(a), routingPresetCatalogContent(b));
  EXPECT_EQ(routingPresetCatalogContent(a).size(), 64u);
  routingPresetCatalog legacyMode = a;  // the same preset in the older single-mode form
  legacyMode.Presets[0].Modes.clear();
  legacyMode.Presets[0].modesPresent = false;
  EXPECT_EQ(routingPresetCatalogContent(a), routingPresetCatalogContent(legacyMode));
  b.Presets[0].Enabled = false;
  EXPECT_NE(routingPresetCatalogContent(a), routingPresetCatalogContent(b));
  b = a;
  b.Presets[0].UpdatedAt.unixSeconds += 1;
  EXPECT_NE(routingPresetCatalogContent(a), routingPresetCatalogContent(b));

  routingPresetCatalog rev;
  rev.Revision = " 42 ";
  rev.ETag = "\"e\"";
  EXPECT_EQ(routingPresetCatalogIdentity(rev), "revision:42");
  rev.Revision = " ";
  rev.ETag = " \"e\" ";
  EXPECT_EQ(routingPresetCatalogIdentity(rev), "etag:\"e\"");
  EXPECT_EQ(routingPresetCatalogIdentity(routingPresetCatalog{}), "etag:");
  EXPECT_TRUE(routingPresetCatalogAvailable(rev));
  EXPECT_FALSE(routingPresetCatalogAvailable(routingPresetCatalog{}));

  auto found = routingPresetByID("  bANK ", a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "Bank");
  EXPECT_FALSE(routingPresetByID("bank", routingPresetCatalog{}));
  EXPECT_EQ(trafficModeForRoutingPresetMode("only_selected"), "only_domains");
  EXPECT_EQ(trafficModeForRoutingPresetMode("anything"), "exclude_domains");
}

}  // namespace
}  // namespace tessaline
