#include "vpn/client/cmd/tessaline/routing/traffic_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using list = std::vector<std::string>;

const std::string kMaskTail = " (поддомены включаются автоматически)";

struct domainCase {
  std::string entry;
  std::string want;     // canonical domain, when err is empty
  std::string wantErr;  // whole error text
};

TEST(NormalizeTrafficDomain, CanonicalFormsAndRefusals) {
  const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(62, 'd');
  ASSERT_EQ(host254.size(), 254u);
  const std::string host253 = host254.substr(1);
  const std::string label64 = std::string(64, 'x') + ".com";
  const domainCase cases[] = {
      {"Example.COM", "example.com", ""},
      {"  localhost\t", "localhost", ""},
      {"https://Sub.Example.com:8443/path?q=1#top", "sub.example.com", ""},
      {"http://user:pw@Example.org/", "example.org", ""},
      {"ftp://example.net:99999", "example.net", ""},
      {"example.com:8080/x", "example.com", ""},
      {"example.com/path/page", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"example.com.", "example.com", ""},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai", ""},
      // The Kelvin sign lower-cases to an ASCII k.
      {"\u212Aa.com", "ka.com", ""},
      {host253, host253, ""},
      {"", "", "пустой домен"},
      {" \t ", "", "пустой домен"},
      {"example.com..", "", "некорректный домен \"example.com..\""},
      {"*.example.com", "",
       "маска \"*.example.com\" не нужна — укажите example.com без *." + kMaskTail},
      {"*.Example.com", "",
       "маска \"*.Example.com\" не нужна — укажите Example.com без *." + kMaskTail},
      {"https://*.Example.com/x", "",
       "маска \"https://*.Example.com/x\" не нужна — укажите Example.com без *." + kMaskTail},
      {"a*.com", "", "некорректный домен \"a*.com\" — используйте ASCII/Punycode"},
      {"пример.рф", "", "некорректный домен \"пример.рф\" — используйте ASCII/Punycode"},
      {"http://%D0%BF.com/", "",
       "некорректный домен \"http://%D0%BF.com/\" — используйте ASCII/Punycode"},
      {"a_b.com", "", "некорректный домен \"a_b.com\" — используйте ASCII/Punycode"},
      {"1.2.3.4", "", "ожидалось имя домена, получено \"1.2.3.4\""},
      {"[::1]:53", "", "ожидалось имя домена, получено \"[::1]:53\""},
      {"https://[2001:db8::1]:443/", "",
       "ожидалось имя домена, получено \"https://[2001:db8::1]:443/\""},
      {":80", "", "ожидалось имя домена, получено \":80\""},
      {".", "", "ожидалось имя домена, получено \".\""},
      {host254, "", "ожидалось имя домена, получено \"" + host254 + "\""},
      {label64, "", "некорректный домен \"" + label64 + "\""},
      {"-a.com", "", "некорректный домен \"-a.com\""},
      {"a-.com", "", "некорректный домен \"a-.com\""},
      {"a..com", "", "некорректный домен \"a..com\""},
      {"https://", "", "некорректный домен \"https://\""},
      {"https://exa mple.com", "", "некорректный домен \"https://exa mple.com\""},
      {"https://example.com:abc/", "", "некорректный домен \"https://example.com:abc/\""},
      {"://example.com", "", "некорректный домен \"://example.com\""},
      {"mailto:a@b.com://x", "", "некорректный домен \"mailto:a@b.com://x\""},
      {"http://bad%zz.com", "", "некорректный домен \"http://bad%zz.com\""},
  };
  for (const domainCase& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = normalizeTrafficDomain(c.entry);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST(ParseTrafficDomains, SplitsDeduplicatesAndSorts) {
  struct parseCase {
    std::string text;
    list want;
  } cases[] = {
      {"Example.COM, youtube.com;example.com\n\tvk.com", {"example.com", "vk.com", "youtube.com"}},
      {"b.com\r\n,,;  a.com b.com.", {"a.com", "b.com"}},
      {"https://x.org/a https://X.org:8443/b", {"x.org"}},
      {"", {}},
      {" \t\r\n,;", {}},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTrafficDomains(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseTrafficDomains, FirstBadEntryFailsTheWholeText) {
  struct failCase {
    std::string text;
    std::string wantErr;
  } cases[] = {
      {"good.com bad_one.com -x.com",
       "некорректный домен \"bad_one.com\" — используйте ASCII/Punycode"},
      {"a.com *.b.com", "маска \"*.b.com\" не нужна — укажите b.com без *." + kMaskTail},
      // A no-break space separates nothing: the entry keeps it and is not ASCII.
      {"a.com\u00a0b.com", "некорректный домен \"a.com\\u00a0b.com\" — используйте ASCII/Punycode"},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTrafficDomains(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
}

TEST(NormalizeTrafficApplications, CleansDeduplicatesAndSorts) {
  struct appCase {
    list entries;
    list want;
  } cases[] = {
      {{"C:/Tools/../Tools/App.EXE", "\"C:\\Tools\\app.exe\"", "c:\\tools\\APP.exe"},
       {"C:\\Tools\\App.EXE"}},
      {{"app.exe"}, {"app.exe"}},
      {{" Zed.exe ", "alpha.EXE", "Алфа.exe", "\"алфа.EXE\""},
       {"alpha.EXE", "Zed.exe", "Алфа.exe"}},
      {{"\\\\server\\share\\dir\\..\\x.exe", "D:\\\\a\\.\\b.exe"},
       {"\\\\server\\share\\x.exe", "D:\\a\\b.exe"}},
      {{"  ", "\"\"", " \"\"\" "}, {}},
      {{}, {}},
  };
  for (const appCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    auto got = normalizeTrafficApplications(c.entries);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NormalizeTrafficApplications, RefusalsQuoteTheEntryAsGiven) {
  const std::string notExe = " — выберите файл .exe";
  const std::string notFull = " — укажите полный путь или имя .exe";
  struct failCase {
    list entries;
    std::string wantErr;
  } cases[] = {
      {{"bin\\app.exe"}, "некорректный путь к программе \"bin\\\\app.exe\"" + notFull},
      {{"C:app.exe"}, "некорректный путь к программе \"C:app.exe\"" + notFull},
      {{"\\app.exe"}, "некорректный путь к программе \"\\\\app.exe\"" + notFull},
      {{"setup.msi"}, "некорректный путь к программе \"setup.msi\"" + notExe},
      {{"  setup.msi "}, "некорректный путь к программе \"  setup.msi \"" + notExe},
      {{"C:\\Tools\\app.exe\\readme"},
       "некорректный путь к программе \"C:\\\\Tools\\\\app.exe\\\\readme\"" + notExe},
      // Spaces inside the quotes stay part of the entry.
      {{"\" C:\\a.exe \""}, "некорректный путь к программе \"\\\" C:\\\\a.exe \\\"\"" + notExe},
      {{"ok.exe", "bad.txt", "bin\\x.exe"}, "некорректный путь к программе \"bad.txt\"" + notExe},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    auto got = normalizeTrafficApplications(c.entries);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
}

TEST(TrafficRuleLists, UnionKeepsFirstSpellingAndSortsByLowerCase) {
  EXPECT_THAT(unionTrafficRules(list{"Example.com", "example.com ", "b.org"}),
              ElementsAre("b.org", "Example.com"));
  EXPECT_THAT(unionTrafficRules(list{" ", "\t"}, list{""}), IsEmpty());
  EXPECT_THAT(unionTrafficRules(list{"C:\\Б\\x.exe"}, list{"c:\\б\\X.EXE", "a.exe"}),
              ElementsAre("a.exe", "C:\\Б\\x.exe"));
  EXPECT_THAT(unionTrafficRules(), IsEmpty());
}

TEST(TrafficRuleLists, SubtractComparesTrimmedLowerCase) {
  EXPECT_THAT(subtractTrafficRules({"A.com", "b.com", " c.com"}, {"a.COM"}),
              ElementsAre("b.com", "c.com"));
  EXPECT_THAT(subtractTrafficRules({"x.com", "X.com "}, {}), ElementsAre("x.com"));
  EXPECT_THAT(subtractTrafficRules({"x.com"}, {" X.COM\t"}), IsEmpty());
}

TEST(TrafficRuleLists, ModeNormalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"only_domains", "only_domains"},       {"ONLY_DOMAINS", "exclude_domains"},
      {" only_domains", "exclude_domains"},   {"", "exclude_domains"},
      {"exclude_domains", "exclude_domains"}, {"whatever", "exclude_domains"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTrafficMode(in), want) << in;
}

}  // namespace
}  // namespace tessaline
