/*
 * Checks the client's side of a coordinated speed test: validation of the server's start answer,
 * the form of a test id, and the start and finish calls that exchange JSON with the server. The
 * validation tests call the checks directly, while the call tests replace the network with a fake
 * transport, give it one canned answer and inspect the last request. Start runs its answer through
 * the validation, so a refused address surfaces as that call's error. Messages are compared word
 * for word, so their wording is under test too.
 */
#include <gtest/gtest.h>
#include "tessaline/build_config.h"

#include <string>

#include "tests/account_api/fake_transport.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_service.h"

namespace tessaline {
namespace {

const std::string kServiceID = "0123456789abcdef01234567";
const std::string kServiceHex64 = std::string(64, 'a');
// Built from kServiceID, which must stay defined above it: such constants are initialised in the
// order they stand in the file.
const std::string kServiceURL =
    "https://node.test:8443/api/v1/diagnostics/speed-test/data/" + kServiceID;

struct validationRow {
  std::string name;
  std::string id, url, hash, token;
  bool allowPlain;
  std::string want;  // empty: passes
};

// The expected message shows which check refused a row. Loopback http passes with an empty pin,
// whereas https without one is refused. A token needs 64 hex digits, so 63 and 65 both fail, but
// capitals are accepted. The address must end in the very id that was sent: a trailing slash or
// another id counts as a wrong path.
TEST(SpeedTestStartValidation, TableOfAddressesIdsPinsAndTokens) {
  const std::string path = "/api/v1/diagnostics/speed-test/data/" + kServiceID;
  const std::vector<validationRow> rows = {
      {"valid https", kServiceID, kServiceURL, kServiceHex64, kServiceHex64, false, ""},
      {"surrounding blanks trimmed", " " + kServiceID + "\t", " " + kServiceURL + " ",
       kServiceHex64, kServiceHex64, false, ""},
      {"upper-case id passes here", "0123456789ABCDEF01234567",
       "https://n/api/v1/diagnostics/speed-test/data/0123456789ABCDEF01234567", kServiceHex64,
       kServiceHex64, false, ""},
      {"short id", kServiceID.substr(1), kServiceURL, kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный номер диагностики"},
      {"non-hex id", "0123456789abcdef0123456z", kServiceURL, kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный номер диагностики"},
      {"query", kServiceID, kServiceURL + "?x=1", kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"bare question mark", kServiceID, kServiceURL + "?", kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"fragment", kServiceID, kServiceURL + "#f", kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"user information", kServiceID, "https://u:p@node.test" + path, kServiceHex64, kServiceHex64,
       false, "сервер вернул некорректный адрес диагностики ноды"},
      {"opaque", kServiceID, "https:node.test" + path, kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"no host", kServiceID, "https://" + path, kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"plain http localhost:8080 in a test build", kServiceID, "http://localhost:8080" + path, "",
       kServiceHex64, true, ""},
      {"plain http 127.0.0.1 in a test build", kServiceID, "http://127.0.0.1" + path, "",
       kServiceHex64, true, ""},
      {"plain http [::1] in a test build", kServiceID, "http://[::1]:9" + path, "", kServiceHex64,
       true, ""},
      {"plain http loopback in a release build", kServiceID, "http://127.0.0.1" + path, "",
       kServiceHex64, false, "диагностика ноды должна использовать HTTPS"},
      {"plain http 10.0.0.1", kServiceID, "http://10.0.0.1" + path, "", kServiceHex64, true,
       "диагностика ноды должна использовать HTTPS"},
      {"ftp", kServiceID, "ftp://node.test" + path, kServiceHex64, kServiceHex64, true,
       "диагностика ноды должна использовать HTTPS"},
      {"slash after the id", kServiceID, kServiceURL + "/", kServiceHex64, kServiceHex64, false,
       "сервер вернул некорректный путь диагностики ноды"},
      {"other id in the path", kServiceID,
       "https://n/api/v1/diagnostics/speed-test/data/ffffffffffffffffffffffff", kServiceHex64,
       kServiceHex64, false, "сервер вернул некорректный путь диагностики ноды"},
      {"token of 63 digits", kServiceID, kServiceURL, kServiceHex64, std::string(63, 'a'), false,
       "сервер вернул некорректный одноразовый ключ диагностики"},
      {"token of 65 digits", kServiceID, kServiceURL, kServiceHex64, std::string(65, 'a'), false,
       "сервер вернул некорректный одноразовый ключ диагностики"},
      {"upper-case token", kServiceID, kServiceURL, kServiceHex64, std::string(64, 'F'), false, ""},
      {"https without pin", kServiceID, kServiceURL, "", kServiceHex64, false,
       "сервер вернул некорректный отпечаток сертификата ноды"},
      {"short pin", kServiceID, kServiceURL, std::string(62, 'a'), kServiceHex64, false,
       "сервер вернул некорректный отпечаток сертификата ноды"},
  };
  for (const auto& r : rows) {
    // The permission is passed in, so the rules of both kinds of build are tested whichever one
    // this is.
    base::Error err = validateClientSpeedTestStartFor(r.id, r.url, r.hash, r.token, r.allowPlain);
    EXPECT_EQ(err ? err.message() : "", r.want) << r.name;
  }
}

// This entry point takes its permission from the build, so acceptance must equal the constant, and
// the test holds in either kind of build.
TEST(SpeedTestStartValidation, TestBuildsAcceptPlainLoopbackOthersRefuse) {
  base::Error err = validateClientSpeedTestStart(
      kServiceID, "http://127.0.0.1:1/api/v1/diagnostics/speed-test/data/" + kServiceID, "",
      kServiceHex64);
  EXPECT_EQ(!err, build::kAllowEndpointOverride) << (err ? err.message() : "");
}

// Stricter on case than the start validation, which lets an upper-case id pass, but equally
// tolerant of surrounding blanks. A 25th digit is refused, so the match covers the whole text.
TEST(SpeedTestIDs, OnlyTwentyFourLowerCaseHexDigits) {
  EXPECT_TRUE(validSpeedTestID(kServiceID));
  EXPECT_TRUE(validSpeedTestID(" " + kServiceID + " "));
  EXPECT_FALSE(validSpeedTestID("0123456789ABCDEF01234567"));
  EXPECT_FALSE(validSpeedTestID(kServiceID + "0"));
  EXPECT_FALSE(validSpeedTestID(""));
}

// The id goes into both test_id and the address, because validation compares the two and would
// refuse an answer where they differ.
std::string startAnswer(const std::string& id) {
  return nlohmann::json{{"test_id", id},
                        {"node_data_url", "https://n/api/v1/diagnostics/speed-test/data/" + id},
                        {"node_certificate_sha256", kServiceHex64},
                        {"node_access_token", kServiceHex64}}
      .dump();
}

TEST(SpeedTestCalls, StartSendsServerAndProtocolAndKeepsTheAnswerAsReceived) {
  auto t = testing::fakeTransport::answering(200, startAnswer(kServiceID));
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "pin", "tok", "srv-1", "hysteria2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TestID, kServiceID);
  EXPECT_EQ(t.last().url, "https://gw:443/api/v1/client/speed-test/start");
  EXPECT_EQ(nlohmann::json::parse(*t.last().body),
            (nlohmann::json{{"server_id", "srv-1"}, {"protocol", "hysteria2"}}));
}

// Three blanks give the message for a missing number, not the one for a malformed number, so the
// blank check has to come before validation.
TEST(SpeedTestCalls, BlankTestIDIsMissingNotMalformed) {
  auto t = testing::fakeTransport::answering(200, startAnswer("   "));
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "", "tok", "s", "amneziawg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "сервер не вернул номер теста скорости");
}

// Plain http to a host that is not loopback is refused whatever the build allows, so this result
// does not depend on the build constant.
TEST(SpeedTestCalls, StartAnswerFailingValidationIsRefused) {
  auto t = testing::fakeTransport::answering(
      200, nlohmann::json{{"test_id", kServiceID},
                          {"node_data_url",
                           "http://10.0.0.1/api/v1/diagnostics/speed-test/data/" + kServiceID},
                          {"node_access_token", kServiceHex64}}
               .dump());
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "", "tok", "s", "amneziawg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "диагностика ноды должна использовать HTTPS");
}

TEST(SpeedTestCalls, FinishAlwaysSendsTheTransferMembersAndDropsOtherZeros) {
  // The counter is the largest unsigned 64-bit value, which a signed or floating-point field could
  // not hold exactly.
  auto t = testing::fakeTransport::answering(
      200, R"({"test_id":"x","node":{"samples":3,"udp_send_errors_delta":18446744073709551615},
              "limits":{"traffic_limit_exceeded":true},"node_error":"n"})");
  clientSpeedTestMeasurement m;
  m.LatencySamples = 7;
  m.Error = "";
  auto r = finishClientSpeedTestWith(t.fn(), "gw:443", "", "tok", kServiceID, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Node.Samples, 3);
  EXPECT_EQ(r->Node.UDPSendErrorsDelta, UINT64_MAX);
  EXPECT_TRUE(r->Limits.TrafficLimitExceeded);
  EXPECT_EQ(r->NodeError, "n");
  auto sent = nlohmann::json::parse(*t.last().body);
  EXPECT_EQ(sent["test_id"], kServiceID);
  nlohmann::json client = sent["client"];
  // These six are zero in m and must still be sent, so a transfer that moved nothing is reported
  // as zero rather than left out.
  for (const char* key : {"download_bytes", "download_duration_ms", "download_mbps", "upload_bytes",
                          "upload_duration_ms", "upload_mbps"}) {
    EXPECT_TRUE(client.contains(key)) << key;
  }
  EXPECT_EQ(client["latency_samples"], 7);
  // Six transfer members plus latency_samples make seven, so another zero or the empty Error
  // reaching the JSON would break the count.
  EXPECT_EQ(client.size(), 7u) << client.dump();
}

// A failed finish carries an error and a value at once: ok() is false, yet hasValue() is true.
// Callers must test ok(), not the presence of a value, to detect failure. The error text is the
// body of the 502 answer.
TEST(SpeedTestCalls, FinishFailureKeepsItsErrorAndAPartRecord) {
  auto t = testing::fakeTransport::answering(502, "bad gateway");
  auto r = finishClientSpeedTestWith(t.fn(), "gw:443", "", "tok", kServiceID, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad gateway");
  EXPECT_TRUE(r.hasValue());
}

}  // namespace
}  // namespace tessaline
