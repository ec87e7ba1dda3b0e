// Known folders and the environment block: the profile the simulated logon
// hands the process, and Windows' buffer-size rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/win/processenv.h"
#include "platform/win/shlobj.h"

namespace {

// Puts variables back as they were.
class savedVariable {
 public:
  explicit savedVariable(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
  }
  ~savedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::u16string> known(const win::KNOWNFOLDERID& id) {
  win::PWSTR path = nullptr;
  win::HRESULT hr = win::SHGetKnownFolderPath(id, win::KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::u16string> out;
  if (hr == win::S_OK) {
    out = std::u16string(path);
  } else {
    EXPECT_EQ(path, nullptr);
  }
  win::CoTaskMemFree(path);
  return out;
}

TEST(KnownFolders, FollowTheLogonProfile) {
  savedVariable a("APPDATA"), l("LOCALAPPDATA"), p("USERPROFILE"), h("HOME");
  ::setenv("USERPROFILE", "/sim/Users/olga", 1);
  ::setenv("APPDATA", "/sim/Users/olga/AppData/Roaming", 1);
  ::setenv("LOCALAPPDATA", "/sim/Users/olga/AppData/Local", 1);
  EXPECT_EQ(known(win::FOLDERID_Profile), u"/sim/Users/olga");
  EXPECT_EQ(known(win::FOLDERID_RoamingAppData), u"/sim/Users/olga/AppData/Roaming");
  EXPECT_EQ(known(win::FOLDERID_LocalAppData), u"/sim/Users/olga/AppData/Local");

  ::unsetenv("APPDATA");
  EXPECT_EQ(known(win::FOLDERID_RoamingAppData), std::nullopt);
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/home/olga", 1);
  EXPECT_EQ(known(win::FOLDERID_Profile), u"/home/olga");  // the host account's home

  const win::KNOWNFOLDERID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(known(unknown), std::nullopt);
  EXPECT_EQ(win::SHGetKnownFolderPath(win::FOLDERID_Profile, 0, nullptr, nullptr),
            win::E_INVALIDARG);
}

TEST(Environment, ExpandsSetNamesAndKeepsOthers) {
  savedVariable p("USERPROFILE"), u("TESSALINE_TEST_UNSET");
  ::setenv("USERPROFILE", "/sim/Users/olga", 1);
  ::unsetenv("TESSALINE_TEST_UNSET");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  for (const Case& c :
       {Case{u"%USERPROFILE%\\Desktop", u"/sim/Users/olga\\Desktop"},
        Case{u"%TESSALINE_TEST_UNSET%", u"%TESSALINE_TEST_UNSET%"},
        Case{u"100% %USERPROFILE%", u"100% /sim/Users/olga"},
        Case{u"%%USERPROFILE%", u"%/sim/Users/olga"}, Case{u"no names", u"no names"}}) {
    win::DWORD need = win::ExpandEnvironmentStringsW(c.in, nullptr, 0);
    std::u16string want(c.out);
    EXPECT_EQ(need, want.size() + 1) << std::string(want.begin(), want.end());
    std::u16string buf(need, u'?');
    EXPECT_EQ(win::ExpandEnvironmentStringsW(c.in, buf.data(), need), need);
    EXPECT_EQ(std::u16string(buf.c_str()), want);
  }
}

TEST(Environment, VariableLengthsFollowWindows) {
  savedVariable p("USERPROFILE"), u("TESSALINE_TEST_UNSET");
  ::setenv("USERPROFILE", "/u", 1);
  ::unsetenv("TESSALINE_TEST_UNSET");
  win::WCHAR small[2];
  EXPECT_EQ(win::GetEnvironmentVariableW(u"USERPROFILE", small, 2), 3u);  // with the NUL
  win::WCHAR buf[8];
  EXPECT_EQ(win::GetEnvironmentVariableW(u"USERPROFILE", buf, 8), 2u);  // without it
  EXPECT_EQ(std::u16string(buf), u"/u");
  EXPECT_EQ(win::GetEnvironmentVariableW(u"TESSALINE_TEST_UNSET", buf, 8), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
