// A check against the testbed service: only a release signed by the pinned
// publisher, for this platform and a newer version, with the published size
// and digest, is downloaded and kept; anything else is no update.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "tests/update/update_fixture.h"
#include "vpn/client/cmd/tessaline/update/update_signature_windows.h"

namespace tessaline::testing {
namespace {

using ::testbed::downloadFault;

// The tests put a manifest and release bytes on a local service, run an update check against it
// and compare three witnesses: the returned outcome, the names left in the updates folder and the
// number of download requests the service saw. Most go through w.check(), which makes a whole
// check; the manifest tests call fetchUpdateManifest and validateCurrentUpdateManifest directly,
// so no download takes part in those calls. The cancellation test takes its own lease from the
// coordinator, because it has to stop the check while the download runs. The updateWorld member is
// shared by the steps of one test, so a file kept by an earlier check is still there for the next
// one.
class ChainOfTrust : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.ready()); }

  // Tests compare this list as a whole, so an unexpected extra file fails them just as a missing
  // one does.
  std::vector<std::string> updates() const { return namesIn(w.updatesDir()); }
  // An unfinished download is known by its "update-" prefix; a finished one is named
  // Korvestane_VPN_ plus the version.
  bool partialLeft() const {
    for (const auto& n : updates())
      if (n.starts_with("update-")) return true;
    return false;
  }

  updateWorld w;
};

TEST_F(ChainOfTrust, SignedNewerReleaseIsDownloadedOnce) {
  std::string bytes = w.release("1.1.0");
  w.publish("1.1.0", bytes);
  auto out = w.check();
  ASSERT_TRUE(out.current);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(out.manifest.UpdateAvailable);
  EXPECT_EQ(out.path, (w.updatesDir() / "Korvestane_VPN_1.1.0.exe").string());
  EXPECT_EQ(base::sha256Hex(readBytes(out.path)), base::sha256Hex(bytes));
  EXPECT_EQ(updates(), std::vector<std::string>{"Korvestane_VPN_1.1.0.exe"});
  EXPECT_TRUE(w.logged("update available; current=1.0.0 latest=1.1.0 downloaded=true"));

  // Nothing is published in between, so the second check has to find the file of the first. The
  // request count covers both checks and must still be 1.
  auto again = w.check();
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.path, out.path);
  EXPECT_EQ(w.service().updates().downloadRequests("/downloads/release-1.1.0.exe"), 1)
      << "a verified download in place is not fetched again";
}

// Releases this build must not take, whatever the service's flag says.
TEST_F(ChainOfTrust, RefusedReleasesAreNoUpdate) {
  // This key makes a well-formed signature by the wrong publisher, so only the comparison with the
  // pin can refuse it.
  auto foreign = ::testbed::newSigningKey();
  ASSERT_TRUE(foreign);
  // The version here is what the manifest claims, while the bytes carry their own signed version
  // and platform, so the two can disagree. The requested flag tells where the refusal falls: false
  // means on the manifest alone, true means only after the file was fetched and examined.
  struct row {
    const char* name;
    std::string bytes;
    std::string version;  // published
    const char* reason;
    bool requested;  // the download was asked for
    std::function<void(nlohmann::json&)> adjust;
  };
  std::string tampered = w.release("1.1.0");
  // Flipping one bit keeps the length, and the row expects the signature to be the reason, not the
  // size or the checksum.
  tampered[10] ^= 0x01;
  // In the row signed for an older version the manifest says 1.1.0 and passes, the file is
  // fetched, and the signed 0.9.0 inside it is then refused as not newer than the running 1.0.0.
  std::vector<row> rows = {
      {"same version", w.release("1.0.0"), "1.0.0", "not_newer", false, nullptr},
      {"older version", w.release("0.9.0"), "0.9.0", "not_newer", false, nullptr},
      {"manifest for another platform", w.release("1.1.0", "windows-beta"), "1.1.0", "platform",
       false, [](nlohmann::json& m) { m["platform"] = "windows-beta"; }},
      {"signed for another platform", w.release("1.1.0", "windows-beta"), "1.1.0", "platform", true,
       nullptr},
      {"signed for an older version", w.release("0.9.0"), "1.1.0", "not_newer", true, nullptr},
      {"signed by a foreign key", w.release("1.1.0", "windows", &foreign), "1.1.0", "signature",
       true, nullptr},
      {"changed after signing", tampered, "1.1.0", "signature", true, nullptr},
      {"unsigned", std::string("MZ unsigned ") + std::string(2000, 'u'), "1.1.0", "signature", true,
       nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Folder and log are cleared for each row. Several rows share a reason, so a log line left by
    // an earlier row would satisfy the search below.
    fs::remove_all(w.updatesDir());
    fs::remove(w.logPath());
    w.publish(r.version, r.bytes, downloadFault::none, r.adjust);
    auto out = w.check();
    ASSERT_TRUE(out.current);
    EXPECT_FALSE(out.manifest.UpdateAvailable) << "refused releases read as no update";
    EXPECT_TRUE(out.path.empty());
    EXPECT_TRUE(w.logged(std::string("update release refused; reason=") + r.reason));
    // Nothing in this loop resets the count itself, and the 1.1.0 row that expects no request
    // stands before the rows that fetch the same path. Keep that order when adding rows.
    EXPECT_EQ(
        w.service().updates().downloadRequests("/downloads/release-" + r.version + ".exe") > 0,
        r.requested);
    EXPECT_EQ(updates(), std::vector<std::string>{}) << "nothing refused is kept";
    // A refused signature is also returned as an error, matched by its identity and by the start
    // of its text, since details may follow.
    if (std::string(r.reason) == "signature") {
      EXPECT_TRUE(base::is(out.err, errUpdateSignature()));
      EXPECT_TRUE(
          out.err.message().starts_with("проверка обновления: подпись релиза недействительна"))
          << out.err.message();
    }
  }
}

TEST_F(ChainOfTrust, BrokenDownloadsFailAndKeepTheEarlierOne) {
  std::string good = w.release("1.1.0");
  w.publish("1.1.0", good);
  auto first = w.check();
  ASSERT_FALSE(first.err) << first.err.message();

  // A body that is too short and one that is too long share one text, so a wrong length in either
  // direction reads as an incomplete download. A redirect is reported by its status and not
  // followed.
  struct row {
    downloadFault fault;
    const char* text;
  } rows[] = {
      {downloadFault::shortBody, "обновление загружено не полностью"},
      {downloadFault::longBody, "обновление загружено не полностью"},
      {downloadFault::wrongBytes, "контрольная сумма обновления не совпала"},
      {downloadFault::redirect, "загрузка обновления: сервер ответил статусом 302"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The version has to differ from the 1.1.0 already in the folder, because a verified download
    // in place is not fetched again and the fault would never be met.
    w.publish("1.2.0", w.release("1.2.0"), r.fault);
    auto out = w.check();
    ASSERT_TRUE(out.current);
    EXPECT_EQ(out.err.message(), r.text);
    EXPECT_TRUE(out.manifest.UpdateAvailable) << "a failed download is not a refusal";
    EXPECT_FALSE(partialLeft());
    EXPECT_EQ(updates(), std::vector<std::string>{"Korvestane_VPN_1.1.0.exe"});
    EXPECT_EQ(readBytes(first.path), good);
  }
}

TEST_F(ChainOfTrust, ForeignDownloadAddressIsNeverRequested) {
  std::string bytes = w.release("1.1.0");
  const char* addresses[] = {"https://evil.example/release.exe", "http://" /* plain */,
                             "https://127.0.0.1/release.exe"};
  for (const char* a : addresses) {
    SCOPED_TRACE(a);
    std::string url = a;
    if (url == "http://") url = "http://" + w.gateway() + "/downloads/release-1.1.0.exe";
    w.publish("1.1.0", bytes, downloadFault::none,
              [&](nlohmann::json& m) { m["download_url"] = url; });
    auto out = w.check();
    EXPECT_EQ(out.err.message(), "сервер прислал недопустимую ссылку обновления");
    // Of the three addresses only the plain http one names this path. It differs from the address
    // accepted below by its scheme alone, so a request here would mean the scheme was not checked
    // first.
    EXPECT_EQ(w.service().updates().downloadRequests("/downloads/release-1.1.0.exe"), 0);
  }
  // The absolute address of the service itself, with its port, is taken.
  w.publish("1.1.0", bytes, downloadFault::none, [&](nlohmann::json& m) {
    m["download_url"] = "https://" + w.gateway() + "/downloads/release-1.1.0.exe";
  });
  auto out = w.check();
  EXPECT_FALSE(out.err) << out.err.message();
}

TEST_F(ChainOfTrust, ManifestAnswers) {
  // The short digest has 63 characters where SHA-256 in hex needs 64. The row without an address
  // has all 64, so the missing address is its only defect.
  struct row {
    const char* name;
    nlohmann::json answer;
    const char* text;  // error text, or "" for none
  } rows[] = {
      {"no update, nothing else", {{"update_available", false}}, ""},
      {"short digest",
       {{"update_available", true},
        {"latest_version", "1.1.0"},
        {"sha256", std::string(63, 'a')},
        {"download_url", "/x"}},
       "проверка обновления: неполные метаданные релиза"},
      {"no address",
       {{"update_available", true}, {"latest_version", "1.1.0"}, {"sha256", std::string(64, 'a')}},
       "проверка обновления: неполные метаданные релиза"},
      {"70 KiB", nlohmann::json(std::string("{\"pad\":\"") + std::string(70 * 1024, 'p') + "\"}"),
       "проверка обновления: некорректный ответ: "},
      {"wrong type", {{"update_available", "yes"}}, "проверка обновления: некорректный ответ: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The answer goes straight to the service instead of through w.publish, so that a row can
    // leave fields out or give them a wrong type.
    w.service().updates().publish("windows", {r.answer});
    auto m = fetchUpdateManifest(w.gateway(), w.pin());
    if (std::string(r.text).empty()) {
      EXPECT_TRUE(m.ok()) << m.error().message();
    } else {
      ASSERT_FALSE(m.ok());
      // Only the start is compared, because the parse errors end in a colon and go on with
      // details.
      EXPECT_TRUE(m.error().message().starts_with(r.text)) << m.error().message();
    }
  }
  // This is the request of the loop's last row. It must name the platform and the running version,
  // and it must carry no Authorization value.
  auto sent = w.service().lastRequest("/api/v1/client/update");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->target, "/api/v1/client/update?platform=windows&current_version=1.0.0");
  EXPECT_EQ(headerValue(sent->headers, "Authorization"), "");

  w.service().script("GET", "/api/v1/client/update", {302, {{"Location", "/elsewhere"}}, ""});
  auto redirected = fetchUpdateManifest(w.gateway(), w.pin());
  EXPECT_EQ(redirected.error().message(), "проверка обновления: сервер ответил статусом 302");
}

TEST_F(ChainOfTrust, ReleaseChangedSinceTheDownloadIsCaught) {
  std::string v1 = w.release("1.1.0");
  auto published = w.publish("1.1.0", v1);
  auto out = w.check();
  ASSERT_FALSE(out.err) << out.err.message();
  // The service now publishes other bytes under the same version.
  w.publish("1.1.0", w.release("1.1.0") + "!");
  // Only the manifest is fetched again. It is compared with the one the download was made from,
  // and the added "!" has changed the digest.
  auto current = fetchUpdateManifest(w.gateway(), w.pin());
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(validateCurrentUpdateManifest(out.manifest, *current).message(),
            "опубликованный релиз изменился — выполните повторную загрузку");

  updateManifest upper = out.manifest;
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(validateCurrentUpdateManifest(out.manifest, upper)) << "digest case is no change";
  // The digest and version are the same here; a different address alone already counts as a
  // changed release.
  updateManifest moved = out.manifest;
  moved.DownloadURL += "?v=2";
  EXPECT_TRUE(validateCurrentUpdateManifest(out.manifest, moved));
  updateManifest gone = out.manifest;
  // Available is a field apart from UpdateAvailable, and clearing it gives its own text instead of
  // the one for a changed release.
  gone.Available = false;
  EXPECT_EQ(validateCurrentUpdateManifest(out.manifest, gone).message(),
            "релиз больше не опубликован");
}

TEST_F(ChainOfTrust, ACancelledDownloadLeavesNothingAndKeepsTheEarlierOne) {
  std::string good = w.release("1.1.0");
  w.publish("1.1.0", good);
  auto first = w.check();
  ASSERT_FALSE(first.err) << first.err.message();

  std::string slow = w.release("1.2.0") + std::string(64 * 1024, 'z');
  // The padding comes after the release was made, so the longer file is signed anew with the
  // pinned key. Were it left unsigned, a refusal could hide whether the stop worked.
  auto signedSlow = ::testbed::signRelease(slow, w.publisher(), "1.2.0", "windows");
  ASSERT_TRUE(signedSlow.ok());
  w.publish("1.2.0", *signedSlow, downloadFault::slow);
  // The lease is taken before the stopping thread exists. If stop() came first, begin() would
  // admit nothing.
  auto [lease, admitted] = w.checks().begin(false);
  ASSERT_TRUE(admitted);
  std::thread stopper([&] {
    // Stop as soon as the download has begun.
    for (int i = 0;
         i < 2000 && w.service().updates().downloadRequests("/downloads/release-1.2.0.exe") == 0;
         ++i) {
      // The wait is bounded at 2000 rounds of 5 ms, about 10 seconds; after that stop() is called
      // even if no request was seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.checks().stop();
  });
  auto out = runUpdateCheck(w.checks(), lease, w.gateway(), w.pin());
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process.
  stopper.join();
  EXPECT_FALSE(out.current) << "a stopped check is never shown";
  EXPECT_FALSE(partialLeft());
  EXPECT_EQ(updates(), std::vector<std::string>{"Korvestane_VPN_1.1.0.exe"});
  EXPECT_EQ(readBytes(first.path), good);
}

}  // namespace
}  // namespace tessaline::testing
