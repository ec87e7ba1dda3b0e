// The catalogue files: bounded reads, lookup by revision, the history of
// replaced catalogues, ".previous" and ".applied", and unusable files that
// count as absent without being destroyed.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/winsim/net_faults.h"
#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using testing::makeCatalog;
using testing::makePreset;
using testing::readFile;
using testing::writeFile;

class RoutingPresetCacheTest : public testing::FreshFoldersTest {
 protected:
  routingPresetCatalog catalog(const std::string& rev, const std::string& domain = "a.example") {
    return makeCatalog(rev, {makePreset("p1", {"all_except"}, {domain})});
  }
  std::vector<std::string> historyRevisions() {
    std::lock_guard lock(routingPresetCatalogMu());
    std::vector<std::string> out;
    for (const auto& c : loadRoutingPresetCatalogHistory(cacheFile()).catalogs)
      out.push_back(c.Revision);
    return out;
  }
};

TEST_F(RoutingPresetCacheTest, FileSizeBoundAndUnusableFilesGiveReasons) {
  std::string body = encodeRoutingPresetCatalog(catalog("1"));
  std::string padded = body + std::string(kRoutingPresetCatalogFileLimit - body.size(), ' ');
  writeFile(cacheFile(), padded);
  EXPECT_EQ(loadRoutingPresetCatalog().Revision, "1");
  writeFile(cacheFile(), padded + " ");
  EXPECT_FALSE(routingPresetCatalogAvailable(loadRoutingPresetCatalog()));

  struct badFile {
    std::string bytes;
    std::string reason;
  };
  const badFile cases[] = {
      {padded + " ", "file exceeds 263168 bytes"},
      {body.substr(0, body.size() / 2), "decoding: invalid JSON"},
      {R"({"revision":"1","presets":[{"id":"p","name":"n","modes":["x"],"domains":["a.b"]}]})",
       "validating: пресет \"p\": неподдерживаемый режим \"x\""},
  };
  for (const auto& c : cases) {
    writeFile(cacheFile(), c.bytes);
    auto read = readRoutingPresetCatalogFile(cacheFile());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find(c.reason), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find("routing-presets.json"), std::string::npos);
    // Unusable counts as absent, and the file itself is left for inspection.
    EXPECT_FALSE(routingPresetCatalogAvailable(loadRoutingPresetCatalog()));
    EXPECT_EQ(readFile(cacheFile()), c.bytes);
  }
}

TEST_F(RoutingPresetCacheTest, NeverValidatedCatalogueStaysNeverValidated) {
  // A missing or zero validated_at must not borrow the file's time: that
  // would make a catalogue the service never confirmed look fresh.
  writeFile(cacheFile(), R"({"revision":"1","presets":[]})");
  EXPECT_TRUE(loadRoutingPresetCatalog().ValidatedAt.isZero());
  writeFile(cacheFile(), R"({"revision":"1","presets":[],"validated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_TRUE(loadRoutingPresetCatalog().ValidatedAt.isZero());
}

TEST_F(RoutingPresetCacheTest, LookupByRevisionOrder) {
  auto write = [&](const std::string& path, const routingPresetCatalog& c) {
    writeFile(path, encodeRoutingPresetCatalog(c));
  };
  write(cacheFile(), catalog("cur", "cur.example"));
  write(cacheFile(".applied"), catalog("app", "app.example"));
  write(cacheFile(".previous"), catalog("prev", "prev.example"));
  nlohmann::ordered_json history = {{"catalogs",
                                     {routingPresetCatalogToJSON(catalog("prev", "hist.example")),
                                      routingPresetCatalogToJSON(catalog("old", "old1.example")),
                                      routingPresetCatalogToJSON(catalog("old", "old2.example"))}}};
  writeFile(cacheFile(".history.json"), history.dump(2));
  write(routingPresetCatalogHistoryPath(cacheFile(), "ancient"),
        catalog("ancient", "ancient.example"));
  EXPECT_EQ(fs::path(routingPresetCatalogHistoryPath(cacheFile(), "x")).filename().string().size(),
            std::string("routing-presets.json.history-").size() + 24);

  struct lookup {
    std::string revision;
    std::string domain;  // empty: not found
  };
  const lookup cases[] = {
      {" cur ", "cur.example"}, {"app", "app.example"},         {"prev", "prev.example"},
      {"old", "old2.example"},  {"ancient", "ancient.example"}, {"missing", ""},
      {"  ", "cur.example"},
  };
  for (const auto& c : cases) {
    routingPresetCatalog got = loadRoutingPresetCatalogForRevision(c.revision);
    if (c.domain.empty()) {
      EXPECT_FALSE(routingPresetCatalogAvailable(got)) << c.revision;
    } else {
      ASSERT_EQ(got.Presets.size(), 1u) << c.revision;
      EXPECT_EQ(got.Presets[0].Domains[0], c.domain) << c.revision;
    }
  }
  fs::remove(cacheFile());
  EXPECT_FALSE(routingPresetCatalogAvailable(loadRoutingPresetCatalogForRevision("")));
  EXPECT_EQ(loadRoutingPresetCatalogForRevision("app").Revision, "app");
}

TEST_F(RoutingPresetCacheTest, SavingKeepsReplacedCataloguesInHistoryAndPrevious) {
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("1")));
  EXPECT_FALSE(fs::exists(cacheFile(".previous")));
  EXPECT_FALSE(fs::exists(cacheFile(".history.json")));

  // Same identity (a renewed validation): only the cache file changes.
  routingPresetCatalog renewed = catalog("1");
  renewed.ValidatedAt.unixSeconds += 60;
  ASSERT_FALSE(saveRoutingPresetCatalog(renewed));
  EXPECT_FALSE(fs::exists(cacheFile(".previous")));
  EXPECT_EQ(loadRoutingPresetCatalog().ValidatedAt, renewed.ValidatedAt);

  std::string before = readFile(cacheFile());
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("2")));
  EXPECT_EQ(readFile(cacheFile(".previous")), before);
  EXPECT_EQ(historyRevisions(), (std::vector<std::string>{"1"}));

  // 33 distinct revisions replaced: the last 32 stay, oldest first.
  for (int i = 3; i <= 35; ++i) ASSERT_FALSE(saveRoutingPresetCatalog(catalog(std::to_string(i))));
  std::vector<std::string> revs = historyRevisions();
  ASSERT_EQ(revs.size(), 32u);
  EXPECT_EQ(revs.front(), "3");
  EXPECT_EQ(revs.back(), "34");

  // A revision archived again moves to the end with its new content.
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("10", "new.example")));
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("36")));
  revs = historyRevisions();
  EXPECT_EQ(revs.back(), "10");
  EXPECT_EQ(std::count(revs.begin(), revs.end(), "10"), 1);
  EXPECT_EQ(loadRoutingPresetCatalogForRevision("10").Presets[0].Domains[0], "new.example");
}

TEST_F(RoutingPresetCacheTest, ReplacingUnusableOrRevisionlessCaches) {
  // A cache that does not decode is simply replaced.
  writeFile(cacheFile(), "{\"revision\":\"1\",\"pres");
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("2")));
  EXPECT_FALSE(fs::exists(cacheFile(".previous")));
  EXPECT_FALSE(fs::exists(cacheFile(".history.json")));

  // No revision but another entity tag: ".previous" yes, history no.
  routingPresetCatalog tagged;
  tagged.ETag = "\"t1\"";
  writeFile(cacheFile(), encodeRoutingPresetCatalog(tagged));
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("3")));
  EXPECT_TRUE(fs::exists(cacheFile(".previous")));
  EXPECT_FALSE(fs::exists(cacheFile(".history.json")));

  // One history entry without a revision makes the history count as absent;
  // the next archive starts afresh.
  nlohmann::ordered_json history = {
      {"catalogs",
       {routingPresetCatalogToJSON(catalog("a")), routingPresetCatalogToJSON(catalog(""))}}};
  writeFile(cacheFile(".history.json"), history.dump(2));
  {
    std::lock_guard lock(routingPresetCatalogMu());
    auto read = readRoutingPresetCatalogHistory(cacheFile());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find("entry 2 has no revision"), std::string::npos);
  }
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("4")));
  EXPECT_EQ(historyRevisions(), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(fs::exists(cacheFile(".tmp")));
}

TEST_F(RoutingPresetCacheTest, MarkAppliedWritesOnlyOnNewIdentity) {
  ASSERT_FALSE(markRoutingPresetCatalogApplied(catalog("5")));
  std::string first = readFile(cacheFile(".applied"));
  routingPresetCatalog later = catalog("5", "other.example");
  later.ValidatedAt.unixSeconds += 3600;
  ASSERT_FALSE(markRoutingPresetCatalogApplied(later));
  EXPECT_EQ(readFile(cacheFile(".applied")), first);
  ASSERT_FALSE(markRoutingPresetCatalogApplied(catalog("6")));
  EXPECT_EQ(loadRoutingPresetCatalogFile(cacheFile(".applied")).catalog.Revision, "6");
}

TEST_F(RoutingPresetCacheTest, FailedWritesLeaveTheCacheWhole) {
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog("1")));
  std::string before = readFile(cacheFile());
  // The history cannot be written (its move into place fails): nothing else is.
  ASSERT_FALSE(winsim::netfaults::failCall("MoveFileExW", 1, win::ERROR_ACCESS_DENIED));
  base::Error err = saveRoutingPresetCatalog(catalog("2"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("routing preset history"), std::string::npos) << err.message();
  EXPECT_EQ(readFile(cacheFile()), before);
  EXPECT_FALSE(fs::exists(cacheFile(".previous")));

  ::unsetenv("APPDATA");
  EXPECT_TRUE(saveRoutingPresetCatalog(catalog("3")));
  EXPECT_FALSE(routingPresetCatalogAvailable(loadRoutingPresetCatalog()));
}

}  // namespace
}  // namespace tessaline
