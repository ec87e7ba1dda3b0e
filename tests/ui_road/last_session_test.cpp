// The last-session file: sealed for the user, replaced whole, and silent
// about everything that goes wrong.
#include <fstream>
#include <iterator>

#include "controls_fixture.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"

namespace tessaline::uitest {
namespace {

class LastSession : public controlsFixture {
 protected:
  fs::path file() const { return home_ / "AppData/Roaming/Tessaline/session.dat"; }
  std::string bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// A name outside ASCII and both account fields make the round trip, and whole records are
// compared, so a field lost on the way shows up here.
TEST_F(LastSession, RoundTripsSealedAndLeavesNoTemporaryFile) {
  serverConfig s = serverWith("Рига", true, false, false);
  s.AccountManagementToken = "account-token-1";
  s.AccountResolverFingerprint = std::string(64, 'a');
  saveLastSession(s);
  auto back = loadLastSession();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // Sealed: neither the key nor the token shows in the file.
  EXPECT_EQ(bytes().find(s.WGPrivateKey), std::string::npos);
  EXPECT_EQ(bytes().find("account-token-1"), std::string::npos);

  serverConfig other = serverWith("Осло", false, true, false);
  // The second save goes over the first, and the load must give the new record alone. The loop
  // then looks at every entry of the folder, so a temporary file left under an extension other
  // than .dat fails the test.
  saveLastSession(other);
  EXPECT_EQ(loadLastSession(), other);
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().extension(), ".dat") << e.path();
  }
}

TEST_F(LastSession, DamagedMissingOrForeignFilesReadAsNone) {
  saveLastSession(serverWith("Рига", true, false, false));
  const std::string sealed = bytes();
  struct {
    const char* what;
    std::string content;
  } rows[] = {
      {"truncated", sealed.substr(0, sealed.size() / 2)},
      {"altered",
       [&] {
         std::string b = sealed;
         // Flips one bit of the third byte from the end and keeps the length, so the damage shows
         // in the content alone.
         b[b.size() - 3] ^= 0x40;
         return b;
       }()},
      {"not sealed", "{\"server_name\":\"Рига\"}"},
  };
  for (const auto& r : rows) {
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the load reads it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << r.content;
    EXPECT_FALSE(loadLastSession().has_value()) << r.what;
    EXPECT_EQ(bytes(), r.content) << r.what << ": the file stays";
  }
  clearLastSession();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(loadLastSession().has_value());
  clearLastSession();  // a missing file is no error
}

TEST_F(LastSession, AnotherUsersFileCannotBeOpened) {
  saveLastSession(serverWith("Рига", true, false, false));
  const std::string sealed = bytes();
  // Another Windows user of the same host reads the same bytes.
  ::setenv("TESSALINE_WINSIM_USER", "other", 1);
  EXPECT_FALSE(loadLastSession().has_value());
  ::unsetenv("TESSALINE_WINSIM_USER");
  // A load that fails must neither delete nor rewrite the file: its owner opens it again on the
  // next line.
  EXPECT_EQ(bytes(), sealed);
  EXPECT_TRUE(loadLastSession().has_value());
}

}  // namespace
}  // namespace tessaline::uitest
