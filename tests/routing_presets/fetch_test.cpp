// The conditional fetch: the If-None-Match header, 304 and 200 answers,
// body limits, the refusal of a changed catalogue under the same revision,
// session errors by identity, and one exchange with the testbed service
// over real HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/winsim/net_faults.h"
#include "testbed/account-service/account_service.h"
#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_fetch.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::makeCatalog;
using testing::makePreset;
using testing::readFile;
using testing::writeFile;

// Fixed clock value handed to the fetch, noon UTC on 1 March 2026, so ValidatedAt can be compared
// for equality instead of within a tolerance.
const std::chrono::system_clock::time_point kFetchNow =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;

// Runs the fetch against a scripted transport. A test sets answer_ or transportError_, calls
// fetch(), then inspects the result, the recorded request and the cache file.
class RoutingPresetFetchTest : public testing::FreshFoldersTest {
 protected:
  // The lambda captures the fixture by pointer and reads answer_ when it is called, so changing
  // the members between two fetches is enough to script a new reply.
  httpTransport transport() {
    return [this](const std::string& pin,
                  const httpTransportRequest& req) -> base::Result<httpTransportResponse> {
      pin_ = pin;
      request_ = req;
      // A transport error takes precedence over the answer. A default base::Error tests false, so
      // the answer is used until a test assigns transportError_.
      if (transportError_) return transportError_;
      return answer_;
    };
  }
  routingPresetFetchResult fetch() {
    return fetchRoutingPresetCatalogWith(
        transport(), [] { return kFetchNow; }, "svc.test:443", "ab:cd", "tok");
  }
  // Writes the encoded catalogue straight to the cache file, without a fetch. This lets a test
  // plant states such as a blank tag or a missing revision.
  void cache(const routingPresetCatalog& c) {
    writeFile(cacheFile(), encodeRoutingPresetCatalog(c));
  }
  // Returns nullopt when the header is absent, which keeps "no condition sent" distinct from "an
  // empty condition sent".
  std::optional<std::string> sentCondition() {
    for (const auto& [k, v] : request_.headers) {
      if (k == "If-None-Match") return v;
    }
    return std::nullopt;
  }
  // Builds a service reply with the single preset p1. Only the revision and the domains vary, so
  // when a case is refused the cause lies in one of those two.
  static std::string body(const std::string& revision, const std::vector<std::string>& domains) {
    nlohmann::json presets = nlohmann::json::array();
    presets.push_back({{"id", "p1"},
                       {"name", "One"},
                       {"modes", {"all_except"}},
                       {"domains", domains},
                       {"enabled", true}});
    return nlohmann::json{{"revision", revision}, {"presets", presets}}.dump();
  }

  httpTransportResponse answer_;
  base::Error transportError_;
  // Holds the last request seen and is not cleared by fetch(). A test that wants to prove nothing
  // was sent must reset it first.
  httpTransportRequest request_;
  std::string pin_;
};

TEST_F(RoutingPresetFetchTest, RequestCarriesTokenAndCondition) {
  // An empty cached means no cache file exists, and an empty want means the If-None-Match header
  // must be missing altogether.
  struct conditionCase {
    std::optional<routingPresetCatalog> cached;
    std::optional<std::string> want;
  };
  routingPresetCatalog tagged = makeCatalog("17", {});
  tagged.ETag = " \"e-17\" ";
  // A tag of spaces counts as no tag, so the condition falls back to the revision in quotes:
  // revision 17 gives "17" with the quotes included. A real tag wins over the revision and loses
  // its outer spaces.
  routingPresetCatalog blankTag = makeCatalog("17", {});
  blankTag.ETag = "   ";
  const conditionCase cases[] = {
      {std::nullopt, std::nullopt},
      {makeCatalog("17", {}), "\"17\""},
      {tagged, "\"e-17\""},
      {blankTag, "\"17\""},
  };
  // A 500 leaves the cache as it is, so each case checks only the request that its own cached
  // catalogue produces.
  answer_.status = 500;
  for (const auto& c : cases) {
    // Clears what the previous case stored. Removing a file that does not exist is not an error,
    // so the first case passes through here too.
    fs::remove(cacheFile());
    if (c.cached) cache(*c.cached);
    (void)fetch();
    EXPECT_EQ(sentCondition(), c.want);
  }
  // From here the checks read the request of the last loop round. Method, URL, token, timeout and
  // pin do not depend on the cached catalogue.
  EXPECT_EQ(request_.method, "GET");
  EXPECT_EQ(request_.url, "https://svc.test:443/api/v1/client/routing-presets");
  EXPECT_EQ(headerValue(request_.headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(headerValue(request_.headers, "Accept"), "application/json");
  EXPECT_EQ(request_.timeout, 10s);
  EXPECT_EQ(pin_, "ab:cd");

  // A stored entity tag cannot smuggle a header line into the request.
  routingPresetCatalog injected = makeCatalog("1", {});
  injected.ETag = "\"x\"\r\nX-Evil: 1";
  cache(injected);
  // The loop above left a URL in request_. Without this reset the check for an empty URL would
  // look at that old request and fail even if nothing had been sent.
  request_ = {};
  auto r = fetch();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(request_.url.empty()) << "nothing may be sent";
}

TEST_F(RoutingPresetFetchTest, NotModifiedRenewsValidation) {
  // One 304 answer serves the whole test; what changes is the cached catalogue it is supposed to
  // confirm. With no cache there was no condition, so a 304 confirms nothing and is an error.
  answer_.status = 304;
  auto none = fetch();
  EXPECT_EQ(none.err.message(), "сервер вернул 304 без условного запроса каталога пресетов");

  // This catalogue has a tag but no revision. A 304 cannot renew it, because there is no revision
  // to vouch for.
  routingPresetCatalog etagOnly;
  etagOnly.ETag = "\"e\"";
  cache(etagOnly);
  EXPECT_EQ(fetch().err.message(), "локальный каталог пресетов не содержит ревизию");

  // Last validated 48 hours before the fake clock, so a renewed ValidatedAt is clearly different
  // from the stored one.
  routingPresetCatalog old =
      makeCatalog("9", {makePreset("p1", {"all_except"}, {"a.example"})}, kFetchNow - 48h);
  cache(old);
  auto ok = fetch();
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_TRUE(ok.validated);
  EXPECT_EQ(ok.catalog.ValidatedAt, presetTime::fromSystem(kFetchNow));
  // The new time must reach the disk as well as the result. The content did not change, so the
  // next check expects that no ".previous" copy was made.
  EXPECT_EQ(loadRoutingPresetCatalog().ValidatedAt, presetTime::fromSystem(kFetchNow));
  EXPECT_FALSE(fs::exists(cacheFile(".previous")));

  // The renewal cannot be stored: the renewed catalogue comes back with the error.
  cache(old);
  // The old copy was put back just above because the successful fetch had already renewed it. The
  // injected access-denied failure of MoveFileExW then breaks the saving of the renewal.
  ASSERT_FALSE(winsim::netfaults::failCall("MoveFileExW", 1, win::ERROR_ACCESS_DENIED));
  auto failed = fetch();
  // The flag stays false although the returned ValidatedAt is new, so a caller must go by
  // validated and err and not by the timestamp alone.
  EXPECT_FALSE(failed.validated);
  EXPECT_TRUE(
      failed.err.message().starts_with("не удалось зафиксировать проверку кэша пресетов: "));
  EXPECT_EQ(failed.catalog.ValidatedAt, presetTime::fromSystem(kFetchNow));
}

// Follows a 200 answer through normalisation and storage. Revision " 2 " becomes "2", the header
// tag is trimmed, and B.example and b.example collapse into one lower-case domain.
TEST_F(RoutingPresetFetchTest, FreshCatalogueIsValidatedAndStored) {
  cache(makeCatalog("1", {makePreset("p1", {"all_except"}, {"a.example"})}));
  answer_.status = 200;
  answer_.headers = {{"ETag", " \"e2\" "}};
  // The body's own etag never wins over the header.
  auto doc = nlohmann::json::parse(body(" 2 ", {"B.example", "b.example"}));
  doc["etag"] = "from-body";
  answer_.body = doc.dump();
  auto r = fetch();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.validated);
  EXPECT_EQ(r.catalog.Revision, "2");
  EXPECT_EQ(r.catalog.ETag, "\"e2\"");
  EXPECT_EQ(r.catalog.Presets[0].Domains, (std::vector<std::string>{"b.example"}));
  EXPECT_EQ(r.catalog.ValidatedAt, presetTime::fromSystem(kFetchNow));
  // What the caller receives must equal what a later load reads back, so nothing is normalised on
  // only one of the two paths.
  EXPECT_EQ(loadRoutingPresetCatalog(), r.catalog);
  // Storing revision 2 does not lose revision 1: the replaced catalogue can still be looked up by
  // its revision, with its own domains.
  EXPECT_EQ(loadRoutingPresetCatalogForRevision("1").Presets[0].Domains[0], "a.example");

  // Same revision and content in another spelling: accepted, cache renewed.
  answer_.headers = {{"ETag", "\"e3\""}};
  // Key order and whitespace differ but the decoded preset is the same. The reuse check therefore
  // has to compare content and not bytes, and the new tag e3 replaces e2.
  answer_.body = R"({ "presets": [ {"domains":["b.example"],"modes":["all_except"],"name":"One",
      "enabled":true,"id":"p1"} ], "revision":"2" })";
  auto same = fetch();
  ASSERT_FALSE(same.err) << same.err.message();
  EXPECT_EQ(loadRoutingPresetCatalog().ETag, "\"e3\"");
}

TEST_F(RoutingPresetFetchTest, FailuresReturnTheCachedCatalogue) {
  routingPresetCatalog cached = makeCatalog("5", {makePreset("p1", {"all_except"}, {"a.example"})});
  cache(cached);
  // The raw bytes are kept because comparing decoded catalogues would miss a rewrite of the file
  // with equal content.
  std::string cachedBytes = readFile(cacheFile());
  std::string big = body("6", {"a.example"});
  // JSON allows trailing whitespace, so padding with spaces up to kRoutingPresetCatalogBodyLimit
  // keeps the document valid and leaves the length as the only thing that can decide.
  std::string atLimit = big + std::string(kRoutingPresetCatalogBodyLimit - big.size(), ' ');

  struct failureCase {
    const char* name;
    int status;
    httpHeaders headers;
    std::string body;
    std::string error;  // exact, or a prefix when it ends with ": "
    // Null when only the text is checked. Otherwise the returned error must compare equal to this
    // one.
    const base::Error* identity;
  };
  // The cache holds revision 5. The first case reuses 5 with an extra domain and is refused for
  // that; bodies with revision 6 would be acceptable by revision and fail for the reason in the
  // case name.
  const failureCase cases[] = {
      {"same revision, one domain more",
       200,
       {},
       body("5", {"a.example", "b.example"}),
       "сервер изменил каталог пресетов без смены ревизии",
       &errRoutingPresetCatalogueRevisionReused()},
      {"no revision",
       200,
       {},
       body(" ", {"a.example"}),
       "сервер прислал каталог пресетов без ревизии",
       nullptr},
      {"invalid preset",
       200,
       {},
       body("6", {"*.a.example"}),
       "сервер прислал некорректный каталог пресетов: пресет \"p1\": некорректный DNS-домен: "
       "*.a.example",
       nullptr},
      {"undecodable",
       200,
       {},
       "{\"revision\":",
       "сервер прислал некорректный каталог пресетов: ",
       nullptr},
      {"one byte too many",
       200,
       {},
       atLimit + " ",
       "routing preset catalogue exceeds 262144 bytes",
       nullptr},
      {"401 without a code",
       401,
       {},
       "",
       "срок сессии аккаунта истёк",
       &errAccountSessionExpired()},
      {"403 revoked in the body",
       403,
       {},
       R"({"error":"account_session_revoked"})",
       "сессия аккаунта отозвана",
       &errAccountSessionRevoked()},
      {"302 is not followed",
       302,
       {{"Location", "https://elsewhere/"}},
       "",
       "не удалось обновить пресеты: сервер ответил статусом 302",
       nullptr},
      {"500 with a message",
       500,
       {},
       R"({"message":" сбой "})",
       "не удалось обновить пресеты: сбой",
       nullptr},
      {"500 empty",
       500,
       {},
       "",
       "не удалось обновить пресеты: сервер ответил статусом 500",
       nullptr},
  };
  for (const auto& c : cases) {
    // The fourth member is the error met while reading the body. It is empty here and set further
    // down for the interrupted read.
    answer_ = {c.status, c.headers, c.body, {}};
    auto r = fetch();
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.validated) << c.name;
    // The text after the colon comes from the JSON parser, so only the prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.err.message().starts_with(c.error)) << c.name << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.error) << c.name;
    }
    if (c.identity) {
      EXPECT_TRUE(r.err == *c.identity) << c.name << ": must be the error itself";
    }
    // On failure the caller still gets a usable catalogue, the cached one, and the file behind it
    // keeps its exact bytes.
    EXPECT_EQ(r.catalog, loadRoutingPresetCatalog()) << c.name;
    EXPECT_EQ(r.catalog.Revision, "5") << c.name;
    EXPECT_EQ(readFile(cacheFile()), cachedBytes) << c.name;
  }

  answer_ = {200, {}, atLimit, {}};
  // This accepted body replaces the cache with revision 6, which is why the revision 5 catalogue
  // is written again right after it.
  EXPECT_FALSE(fetch().err) << "exactly the limit is accepted";
  cache(cached);

  // The body is complete and valid, yet the read error decides: a body that came with an error
  // must not be used.
  answer_ = {200, {}, body("6", {"a.example"}), base::newError("connection reset")};
  EXPECT_EQ(fetch().err.message(), "failed to read routing preset catalogue: connection reset");
  transportError_ = base::newError("dial failed");
  auto down = fetch();
  EXPECT_EQ(down.err.message(), "не удалось обновить пресеты: dial failed");
  // The message gained a prefix, so this error is a wrapper. Callers can still find the original
  // cause with base::is.
  EXPECT_TRUE(base::is(down.err, transportError_));
}

// Uses the real login and transport instead of the scripted one. The order matters: the account
// must exist before the login, and the login yields the token that each fetch sends.
TEST_F(RoutingPresetFetchTest, AgainstTheTestbedServiceOverHTTPS) {
  testbed::accountService::options opts;
  opts.keepAlive = false;
  auto svc = testbed::accountService::start(opts);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  testbed::accountFixture alice;
  alice.name = "alice";
  alice.password = "secret words";
  (*svc)->addAccount(alice);
  std::string gw = (*svc)->gateway();
  // The same certificate pin is passed to the login and to the fetches.
  std::string pin = (*svc)->leafPin();
  auto id = loadOrCreateDeviceIdentity(gw, "alice");
  ASSERT_TRUE(id.ok()) << id.error().message();
  loginDeviceInfo info{id->publicKey, id->installationID, "Test PC"};
  auto session = loginWithInstallationID(gw, "alice", "secret words", pin, info);
  ASSERT_TRUE(session.ok()) << session.error().message();
  std::string token = session->AccountToken;

  (*svc)->setCatalogue(nlohmann::json::parse(R"([{"id":"bank","name":"Банки","mode":"all_except",
      "domains":["bank.example"],"enabled":true}])"),
                       "7", "\"etag-7\"");
  // Nothing is cached yet, so this fetch fills the cache. The service was given a single "mode"
  // for the preset, and it arrives in the client as a one-element Modes list.
  auto first = fetchRoutingPresetCatalog(gw, pin, token);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.catalog.ETag, "\"etag-7\"");
  EXPECT_EQ(first.catalog.Presets[0].Modes, (std::vector<std::string>{"all_except"}));

  // The second fetch builds its condition from the tag that the first one stored. The request
  // recorded by the service shows that etag-7 really went over the wire.
  auto second = fetchRoutingPresetCatalog(gw, pin, token);
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_TRUE(second.validated);
  EXPECT_EQ(second.catalog.Presets, first.catalog.Presets);
  auto last = (*svc)->lastRequest("/api/v1/client/routing-presets");
  ASSERT_TRUE(last);
  EXPECT_EQ(headerValue(last->headers, "If-None-Match"), "\"etag-7\"");

  // The service changes the content but keeps the revision: refused, cache kept.
  (*svc)->setCatalogue(nlohmann::json::parse(R"([{"id":"bank","name":"Банки","mode":"all_except",
      "domains":["bank.example","more.example"],"enabled":true}])"),
                       "7", "\"etag-7b\"");
  // The new tag etag-7b does not excuse the change: the revision is still 7 while a second domain
  // appeared, so the answer is refused and the cache keeps bank.example alone.
  auto changed = fetchRoutingPresetCatalog(gw, pin, token);
  EXPECT_TRUE(changed.err == errRoutingPresetCatalogueRevisionReused()) << changed.err.message();
  EXPECT_EQ(loadRoutingPresetCatalog().Presets[0].Domains,
            (std::vector<std::string>{"bank.example"}));

  (*svc)->revokeSession(token);
  // The revocation must surface as the session error itself, so that a caller can tell it from an
  // ordinary network failure.
  EXPECT_TRUE(fetchRoutingPresetCatalog(gw, pin, token).err == errAccountSessionRevoked());
  (*svc)->stop();
}

}  // namespace
}  // namespace tessaline
