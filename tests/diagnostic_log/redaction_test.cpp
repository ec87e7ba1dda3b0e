// The line pipeline: what each redaction keeps and removes, flattening,
// UTF-8 repair and the length cap.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "base/utf16.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "tests/support/scoped_install.h"

namespace tessaline {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RedactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnosticLogHooks h;
    // Untrimmed, with a trailing separator, as the variable may hold it.
    h.userProfiles = [] { return std::vector<std::string>{" C:\\Users\\Ivan\\ ", ""}; };
    hooks_.emplace([&] { setDiagnosticLogHooks(h); }, [] { setDiagnosticLogHooks({}); });
  }
  void TearDown() override { hooks_.reset(); }
  std::optional<tessaline::testing::scopedInstall> hooks_;
};

class RedactionTableTest : public RedactionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RedactionTableTest, Line) {
  EXPECT_EQ(diagnosticLine(GetParam().input), GetParam().want) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, RedactionTableTest,
    ::testing::Values(
        Case{"pem_block",
             "loaded -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY----- ok",
             "loaded [REDACTED] ok"},
        Case{"pem_unterminated_lower_case", "cert -----begin certificate-----\nMIIB rest",
             "cert [REDACTED]"},
        Case{"authorization_bearer", "Authorization: Bearer eyJabc.def-1~",
             "Authorization: Bearer [REDACTED]"},
        Case{"proxy_authorization_basic", "Proxy-Authorization: Basic dXNlcjpwYXNz",
             "Proxy-Authorization: Basic [REDACTED]"},
        Case{"authorization_json", R"({"authorization": "Bearer abc123"})",
             R"({"authorization": "Bearer [REDACTED]"})"},
        Case{"bearer_alone", "retry with bearer abc.DEF-ghi", "retry with bearer [REDACTED]"},
        Case{"marker_stays_single", "Authorization: Bearer [REDACTED] token=[REDACTED]",
             "Authorization: Bearer [REDACTED] token=[REDACTED]"},
        Case{"cookie_header", "Cookie: sid=abc; theme=dark", "Cookie: [REDACTED]"},
        Case{"set_cookie_ends_at_line_end", "Set-Cookie: sid=abc\nnext=1",
             "Set-Cookie: [REDACTED] next=1"},
        Case{"password_pair", "login password=hunter2 user=ivan",
             "login password=[REDACTED] user=ivan"},
        Case{"json_private_key", R"({"wg_private_key":"AAAA+bbb/cc=","mtu":1280})",
             R"({"wg_private_key":[REDACTED],"mtu":1280})"},
        Case{"single_quoted", "api_key: 'abc def' next", "api_key: [REDACTED] next"},
        Case{"value_ends_at_comma", "refresh_token = xyz, next",
             "refresh_token = [REDACTED], next"},
        Case{"escaped_quote", R"(device token: "a\"b" rest)", "device token: [REDACTED] rest"},
        Case{"braces_and_brackets", "secret={a:1,b:2} private_keys=[k1 k2] x",
             "secret=[REDACTED] private_keys=[REDACTED] x"},
        Case{"transport_secrets", "reality_short_id=ab12 salamander-password: x&y",
             "reality_short_id=[REDACTED] salamander-password: [REDACTED]&y"},
        Case{"words_that_only_look_secret", "passwordless=true tokens=5",
             "passwordless=true tokens=5"},
        // Under case folding the Kelvin sign is a k.
        Case{"case_folding_beyond_ascii",
             "to\xE2\x84\xAA"
             "en=abc Coo\xE2\x84\xAA"
             "ie: sid=1",
             "to\xE2\x84\xAA"
             "en=[REDACTED] Coo\xE2\x84\xAA"
             "ie: [REDACTED]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Headers {"alg":"HS256","typ":"JWT"}, {"alg":"none"}, {"typ":"JWT"}, [1] and
// " {"alg":"none"}".
INSTANTIATE_TEST_SUITE_P(
    CompactTokens, RedactionTableTest,
    ::testing::Values(
        Case{"signed_three_segments",
             "got eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl ok",
             "got [REDACTED] ok"},
        Case{"encrypted_five_segments", "jwe eyJhbGciOiJub25lIn0.a.b.c.d", "jwe [REDACTED]"},
        Case{"four_segments_stay", "x eyJhbGciOiJub25lIn0.a_1.b_2.c_3",
             "x eyJhbGciOiJub25lIn0.a_1.b_2.c_3"},
        Case{"header_without_alg_stays", "x eyJ0eXAiOiJKV1QifQ.a_1.b_2",
             "x eyJ0eXAiOiJKV1QifQ.a_1.b_2"},
        Case{"header_not_an_object_stays", "x WzFd.a_1.b_2", "x WzFd.a_1.b_2"},
        Case{"after_a_separator", "jwt=eyJhbGciOiJub25lIn0.a.b;", "jwt=[REDACTED];"},
        Case{"header_after_white_space", "x IHsiYWxnIjoibm9uZSJ9.a.b", "x [REDACTED]"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    URLs, RedactionTableTest,
    ::testing::Values(Case{"credentials_query_fragment",
                           "fetch https://user:pa55@api.example.com/v1/login?token=abc#top failed",
                           "fetch https://[DOMAIN]/v1/login failed"},
                      Case{"address_with_port", "probe http://10.0.0.1:8080/health?x=1 ok",
                           "probe http://10.0.0.1:8080/health ok"},
                      Case{"at_sign_in_path_stays", "GET https://cdn.example.org/u/@me/a.json",
                           "GET https://[DOMAIN]/u/@me/a.json"},
                      Case{"query_before_path", "see http://u@host.example?next=/a@b done",
                           "see http://[DOMAIN] done"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Paths, RedactionTableTest,
    ::testing::Values(
        Case{"own_profile_any_case", "open c:\\users\\IVAN\\AppData\\Roaming\\x.txt",
             "open [USERPROFILE]\\AppData\\Roaming\\x.txt"},
        Case{"own_profile_forward_slashes", "open C:/Users/Ivan/Desktop/notes.txt",
             "open [USERPROFILE]/Desktop/notes.txt"},
        Case{"other_profile", "read D:\\Users\\petr\\file.log", "read [USERPROFILE]\\file.log"},
        Case{"unc_profile", "\\\\srv\\profiles\\anna\\cfg.ini", "[USERPROFILE]\\cfg.ini"},
        Case{"legacy_profile", "C:\\Documents and Settings\\bob\\x.db", "[USERPROFILE]\\x.db"},
        Case{"executable", "started C:\\Program Files\\Tessaline\\tessaline.exe -tunnel-worker",
             "started [APP_PATH]\\tessaline.exe -tunnel-worker"},
        Case{"unc_executable", "run \\\\fs01\\share\\tools\\setup.EXE now",
             "run [APP_PATH]\\setup.EXE now"},
        Case{"executable_forward_slashes", "C:/apps/x/run.exe", "[APP_PATH]\\run.exe"},
        Case{"executable_in_profile", "C:\\Users\\Ivan\\Downloads\\tessaline.exe",
             "[USERPROFILE]\\Downloads\\tessaline.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    HostNames, RedactionTableTest,
    ::testing::Values(Case{"host_name", "resolved api.example.com via 1.1.1.1",
                           "resolved [DOMAIN] via 1.1.1.1"},
                      Case{"upper_case_host", "host Example.COM", "host [DOMAIN]"},
                      Case{"file_names_stay", "wrote leakstate.json, wintun.dll and app.yaml",
                           "wrote leakstate.json, wintun.dll and app.yaml"},
                      Case{"unlisted_extension_is_a_name", "file report.tar.gz", "file [DOMAIN]"},
                      Case{"versions_and_durations_stay", "version 1.4.84 waited 1.5s then 2.25h",
                           "version 1.4.84 waited 1.5s then 2.25h"},
                      Case{"addresses_stay", "route 10.255.255.9/30 gw 192.168.1.1",
                           "route 10.255.255.9/30 gw 192.168.1.1"},
                      // The Kelvin sign lower-cases to a k: a letter, not a number.
                      Case{"kelvin_sign_label_is_a_name",
                           "host x.1\xE2\x84\xAA"
                           "2 up",
                           "host [DOMAIN] up"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Shape, RedactionTableTest,
    ::testing::Values(Case{"line_breaks_and_tabs", "a\r\nb\tc   d\n", "a b c d"},
                      Case{"unicode_spaces", "  lead\xC2\xA0nbsp\xE3\x80\x80ideo  ",
                           "lead nbsp ideo"},
                      Case{"invalid_utf8_runs", "a\xFF\xFE b\xC3", "a\xEF\xBF\xBD b\xEF\xBF\xBD"},
                      Case{"russian_text_stays", "error: Подключение не удалось: таймаут",
                           "error: Подключение не удалось: таймаут"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RedactionTest, HomeFolderIsAProfilePrefixToo) {
  diagnosticLogHooks h;
  h.userProfiles = [] { return std::vector<std::string>{"", "/home/ivan/"}; };
  setDiagnosticLogHooks(h);
  EXPECT_EQ(diagnosticLine("cache /HOME/Ivan/cache/x"), "cache [USERPROFILE]/cache/x");
}

TEST_F(RedactionTest, JournalLinesKeepHostNames) {
  EXPECT_EQ(dnsDiagnosticLine("query name=api.example.com resolver=1.1.1.1 password=x"),
            "query name=api.example.com resolver=1.1.1.1 password=[REDACTED]");
  EXPECT_EQ(dnsDiagnosticLine("via https://u:p@doh.example.net/dns-query?dns=AAAB"),
            "via https://doh.example.net/dns-query");
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(RedactionTest, LongLinesAreCutAtACharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Cut {
    std::string input;
    size_t keptBytes;  // of the input, before the ellipsis; npos: unchanged
  } cases[] = {
      {std::string(4096, 'a'), std::string::npos},
      {std::string(4097, 'a'), 4093},
      {repeat("\xC3\xA9", 2500), 4092},   // é: 4093 falls inside a character
      {"a" + repeat(emoji, 1500), 4093},  // a character starts at 4093
      {"ab" + repeat(emoji, 1500), 4090},
  };
  for (const Cut& c : cases) {
    std::string got = diagnosticLine(c.input);
    if (c.keptBytes == std::string::npos) {
      EXPECT_EQ(got, c.input);
      continue;
    }
    EXPECT_EQ(got, c.input.substr(0, c.keptBytes) + ellipsis);
    EXPECT_LE(got.size(), 4096u);
    EXPECT_TRUE(validUtf8(got));
  }
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// The host-name step takes plain names without its expression; it must give
// what the expression gives on any text.
TEST(HostNameStep, ShortcutAgreesWithTheExpression) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "9",
                                           "-",
                                           ".",
                                           "..",
                                           "_",
                                           " ",
                                           "é",
                                           "/",
                                           ":",
                                           "x",
                                           "ab",
                                           "1.5s",
                                           "com",
                                           std::string(62, 'q'),
                                           std::string(63, 'q'),
                                           std::string(64, 'q')};
  std::mt19937 rng(20260301);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int parts = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < parts; ++i) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(diagdetail::hostNameStep(text, false), diagdetail::hostNameStep(text, true)) << text;
  }
}

}  // namespace
}  // namespace tessaline
