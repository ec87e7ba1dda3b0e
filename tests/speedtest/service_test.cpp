#include <gtest/gtest.h>
#include "tessaline/build_config.h"

#include <string>

#include "tests/account_api/fake_transport.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_service.h"

namespace tessaline {
namespace {

const std::string kID = "0123456789abcdef01234567";
const std::string kHex64 = std::string(64, 'a');
const std::string kURL = "https://node.test:8443/api/v1/diagnostics/speed-test/data/" + kID;

struct validationRow {
  std::string name;
  std::string id, url, hash, token;
  bool allowPlain;
  std::string want;  // empty: passes
};

TEST(SpeedTestStartValidation, TableOfAddressesIdsPinsAndTokens) {
  const std::string path = "/api/v1/diagnostics/speed-test/data/" + kID;
  const std::vector<validationRow> rows = {
      {"valid https", kID, kURL, kHex64, kHex64, false, ""},
      {"surrounding blanks trimmed", " " + kID + "\t", " " + kURL + " ", kHex64, kHex64, false, ""},
      {"upper-case id passes here", "0123456789ABCDEF01234567",
       "https://n/api/v1/diagnostics/speed-test/data/0123456789ABCDEF01234567", kHex64, kHex64,
       false, ""},
      {"short id", kID.substr(1), kURL, kHex64, kHex64, false,
       "сервер вернул некорректный номер диагностики"},
      {"non-hex id", "0123456789abcdef0123456z", kURL, kHex64, kHex64, false,
       "сервер вернул некорректный номер диагностики"},
      {"query", kID, kURL + "?x=1", kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"bare question mark", kID, kURL + "?", kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"fragment", kID, kURL + "#f", kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"user information", kID, "https://u:p@node.test" + path, kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"opaque", kID, "https:node.test" + path, kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"no host", kID, "https://" + path, kHex64, kHex64, false,
       "сервер вернул некорректный адрес диагностики ноды"},
      {"plain http localhost:8080 in a test build", kID, "http://localhost:8080" + path, "", kHex64,
       true, ""},
      {"plain http 127.0.0.1 in a test build", kID, "http://127.0.0.1" + path, "", kHex64, true,
       ""},
      {"plain http [::1] in a test build", kID, "http://[::1]:9" + path, "", kHex64, true, ""},
      {"plain http loopback in a release build", kID, "http://127.0.0.1" + path, "", kHex64, false,
       "диагностика ноды должна использовать HTTPS"},
      {"plain http 10.0.0.1", kID, "http://10.0.0.1" + path, "", kHex64, true,
       "диагностика ноды должна использовать HTTPS"},
      {"ftp", kID, "ftp://node.test" + path, kHex64, kHex64, true,
       "диагностика ноды должна использовать HTTPS"},
      {"slash after the id", kID, kURL + "/", kHex64, kHex64, false,
       "сервер вернул некорректный путь диагностики ноды"},
      {"other id in the path", kID,
       "https://n/api/v1/diagnostics/speed-test/data/ffffffffffffffffffffffff", kHex64, kHex64,
       false, "сервер вернул некорректный путь диагностики ноды"},
      {"token of 63 digits", kID, kURL, kHex64, std::string(63, 'a'), false,
       "сервер вернул некорректный одноразовый ключ диагностики"},
      {"token of 65 digits", kID, kURL, kHex64, std::string(65, 'a'), false,
       "сервер вернул некорректный одноразовый ключ диагностики"},
      {"upper-case token", kID, kURL, kHex64, std::string(64, 'F'), false, ""},
      {"https without pin", kID, kURL, "", kHex64, false,
       "сервер вернул некорректный отпечаток сертификата ноды"},
      {"short pin", kID, kURL, std::string(62, 'a'), kHex64, false,
       "сервер вернул некорректный отпечаток сертификата ноды"},
  };
  for (const auto& r : rows) {
    base::Error err = validateClientSpeedTestStartFor(r.id, r.url, r.hash, r.token, r.allowPlain);
    EXPECT_EQ(err ? err.message() : "", r.want) << r.name;
  }
}

TEST(SpeedTestStartValidation, TestBuildsAcceptPlainLoopbackOthersRefuse) {
  base::Error err = validateClientSpeedTestStart(
      kID, "http://127.0.0.1:1/api/v1/diagnostics/speed-test/data/" + kID, "", kHex64);
  EXPECT_EQ(!err, build::kAllowEndpointOverride) << (err ? err.message() : "");
}

TEST(SpeedTestIDs, OnlyTwentyFourLowerCaseHexDigits) {
  EXPECT_TRUE(validSpeedTestID(kID));
  EXPECT_TRUE(validSpeedTestID(" " + kID + " "));
  EXPECT_FALSE(validSpeedTestID("0123456789ABCDEF01234567"));
  EXPECT_FALSE(validSpeedTestID(kID + "0"));
  EXPECT_FALSE(validSpeedTestID(""));
}

std::string startAnswer(const std::string& id) {
  return nlohmann::json{{"test_id", id},
                        {"node_data_url", "https://n/api/v1/diagnostics/speed-test/data/" + id},
                        {"node_certificate_sha256", kHex64},
                        {"node_access_token", kHex64}}
      .dump();
}

TEST(SpeedTestCalls, StartSendsServerAndProtocolAndKeepsTheAnswerAsReceived) {
  auto t = testing::fakeTransport::answering(200, startAnswer(kID));
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "pin", "tok", "srv-1", "hysteria2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TestID, kID);
  EXPECT_EQ(t.last().url, "https://gw:443/api/v1/client/speed-test/start");
  EXPECT_EQ(nlohmann::json::parse(*t.last().body),
            (nlohmann::json{{"server_id", "srv-1"}, {"protocol", "hysteria2"}}));
}

TEST(SpeedTestCalls, BlankTestIDIsMissingNotMalformed) {
  auto t = testing::fakeTransport::answering(200, startAnswer("   "));
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "", "tok", "s", "amneziawg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "сервер не вернул номер теста скорости");
}

TEST(SpeedTestCalls, StartAnswerFailingValidationIsRefused) {
  auto t = testing::fakeTransport::answering(
      200,
      nlohmann::json{{"test_id", kID},
                     {"node_data_url", "http://10.0.0.1/api/v1/diagnostics/speed-test/data/" + kID},
                     {"node_access_token", kHex64}}
          .dump());
  auto r = startClientSpeedTestWith(t.fn(), "gw:443", "", "tok", "s", "amneziawg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "диагностика ноды должна использовать HTTPS");
}

TEST(SpeedTestCalls, FinishAlwaysSendsTheTransferMembersAndDropsOtherZeros) {
  auto t = testing::fakeTransport::answering(
      200, R"({"test_id":"x","node":{"samples":3,"udp_send_errors_delta":18446744073709551615},
              "limits":{"traffic_limit_exceeded":true},"node_error":"n"})");
  clientSpeedTestMeasurement m;
  m.LatencySamples = 7;
  m.Error = "";
  auto r = finishClientSpeedTestWith(t.fn(), "gw:443", "", "tok", kID, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Node.Samples, 3);
  EXPECT_EQ(r->Node.UDPSendErrorsDelta, UINT64_MAX);
  EXPECT_TRUE(r->Limits.TrafficLimitExceeded);
  EXPECT_EQ(r->NodeError, "n");
  auto sent = nlohmann::json::parse(*t.last().body);
  EXPECT_EQ(sent["test_id"], kID);
  nlohmann::json client = sent["client"];
  for (const char* key : {"download_bytes", "download_duration_ms", "download_mbps", "upload_bytes",
                          "upload_duration_ms", "upload_mbps"}) {
    EXPECT_TRUE(client.contains(key)) << key;
  }
  EXPECT_EQ(client["latency_samples"], 7);
  EXPECT_EQ(client.size(), 7u) << client.dump();
}

TEST(SpeedTestCalls, FinishFailureKeepsItsErrorAndAPartRecord) {
  auto t = testing::fakeTransport::answering(502, "bad gateway");
  auto r = finishClientSpeedTestWith(t.fn(), "gw:443", "", "tok", kID, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad gateway");
  EXPECT_TRUE(r.hasValue());
}

}  // namespace
}  // namespace tessaline
