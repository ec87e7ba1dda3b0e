// The device identity and the DPAPI-protected files, on the simulated host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <set>
#include <thread>

#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/sysinfoapi.h"
#include "platform/winsim/state_store.h"
#include "testbed/topology/child_process.h"
#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kEndpoint = "account.tessaline.test:443";

class DeviceIdentityTest : public testing::TempEnvTest {
 protected:
  std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void sealTo(const fs::path& p, const std::string& plain) {
    auto sealed = dpapiProtect(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    testing::writeFile(p, *sealed);
  }
};

std::string publicOf(const std::string& privB64) {
  unsigned char raw[33];
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(privB64.data()), 44), 33);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, 32);
  unsigned char pub[32];
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  EVP_PKEY_free(k);
  unsigned char out[45];
  EVP_EncodeBlock(out, pub, 32);
  return reinterpret_cast<char*>(out);
}

TEST_F(DeviceIdentityTest, FirstSignInCreatesKeyAndInstallationID) {
  auto id = loadOrCreateDeviceIdentity(kEndpoint, "Alice");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->privateKey.size(), 44u);
  EXPECT_EQ(id->publicKey, publicOf(id->privateKey));
  EXPECT_TRUE(validInstallationID(id->installationID));
  EXPECT_EQ(id->installationID[14], '4');

  auto path = accountDeviceKeyFilePath(kEndpoint, "Alice");
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(filesIn(appDir_), (std::vector<std::string>{"device-identity.lock", "devicekeys",
                                                        "installation-id.dat"}));
  EXPECT_EQ(filesIn(appDir_ / "devicekeys").size(), 1u);
  // Nothing on disk holds the key in the clear.
  EXPECT_THAT(testing::readFile(*path), ::testing::Not(HasSubstr(id->privateKey)));

  // Same account in another spelling: same key; another login: another.
  auto again = loadOrCreateDeviceIdentity("  ACCOUNT.tessaline.TEST:443 ", " alice ");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->privateKey, id->privateKey);
  EXPECT_EQ(again->installationID, id->installationID);
  EXPECT_EQ(*accountDeviceKeyFilePath("  ACCOUNT.tessaline.TEST:443 ", " alice "), *path);
  auto bob = loadOrCreateDeviceIdentity(kEndpoint, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_NE(bob->privateKey, id->privateKey);
  EXPECT_EQ(bob->installationID, id->installationID);
}

// Letter case is Unicode's, in the login and in the endpoint alike.
TEST_F(DeviceIdentityTest, SpellingsThatDifferInUnicodeCaseShareOneKey) {
  struct Case {
    std::string endpoint, login, sameEndpoint, sameLogin;
  } cases[] = {
      {kEndpoint, "Иван", kEndpoint, " ИВАН "},
      {kEndpoint, "Élodie", kEndpoint, "éLODIE"},
      {"АККАУНТ.example:443", "ivan", " аккаунт.EXAMPLE:443", "IVAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    auto path = accountDeviceKeyFilePath(c.endpoint, c.login);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*accountDeviceKeyFilePath(c.sameEndpoint, c.sameLogin), *path);
    auto id = loadOrCreateDeviceIdentity(c.endpoint, c.login);
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto same = loadOrCreateDeviceIdentity(c.sameEndpoint, c.sameLogin);
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(same->privateKey, id->privateKey);
  }
  EXPECT_EQ(filesIn(appDir_ / "devicekeys").size(), 3u);
}

// Earlier builds lower-cased only ASCII in the file name: a key stored under
// that name is found and copied to today's name, and the old file stays.
TEST_F(DeviceIdentityTest, KeyUnderTheEarlierASCIILowerCasedNameIsKept) {
  auto seed = loadOrCreateDeviceIdentity(kEndpoint, "seed");
  ASSERT_TRUE(seed.ok());
  std::string material = std::string(kEndpoint) + '\0' + "ИВАН";  // ASCII lowering: unchanged
  fs::path earlier = appDir_ / "devicekeys" / (base::sha256Hex(material) + ".dat");
  sealTo(earlier, seed->privateKey);
  fs::path today = *accountDeviceKeyFilePath(kEndpoint, "ИВАН");
  ASSERT_NE(today, earlier);

  auto existing = loadExistingDeviceKey(kEndpoint, " ИВАН");
  EXPECT_TRUE(existing.found);
  EXPECT_EQ(existing.privateKey, seed->privateKey);
  EXPECT_FALSE(fs::exists(today));

  auto id = loadOrCreateDeviceIdentity(kEndpoint, "ИВАН");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->privateKey, seed->privateKey);
  EXPECT_TRUE(fs::exists(today));
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_EQ(loadOrCreateDeviceIdentity(kEndpoint, "Иван")->privateKey, seed->privateKey);

  // A damaged file under the earlier name is reported, not replaced.
  fs::remove(today);
  testing::writeFile(earlier, "torn");
  auto damaged = loadOrCreateDeviceIdentity(kEndpoint, "ИВАН");
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), StartsWith("unprotecting device key: "));
  EXPECT_EQ(testing::readFile(earlier), "torn");
}

// Runs fn on a thread in a UTS namespace of its own named name.
template <class F>
auto withKernelHostName(const std::string& name, F fn) {
  decltype(fn()) out{};
  bool entered = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) return;
    entered = true;
    out = fn();
  }).join();
  EXPECT_TRUE(entered) << "no UTS namespace of its own";
  return out;
}

// The display name is the full host name, not the 15-character NetBIOS
// name: from the host state, else the kernel's host name without domain.
TEST_F(DeviceIdentityTest, DisplayNameIsTheHostName) {
  ::setenv("TESSALINE_WINSIM_COMPUTERNAME", "WORKSTATION-OF-", 1);
  struct Case {
    std::string stored, kernel, want;
  } cases[] = {
      {"", "kernel-host-of-ivan-petrov", "kernel-host-of-ivan-petrov"},
      {"", "kernel-host.corp.example", "kernel-host"},
      {"workstation-of-ivan-petrov", "kernel-host", "workstation-of-ivan-petrov"},
      {"", "", "Windows Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    ASSERT_FALSE(winsim::updateState("host", [&](nlohmann::json& doc) {
      doc["host_name"] = c.stored;
      return base::Error();
    }));
    EXPECT_EQ(withKernelHostName(c.kernel, [] { return deviceDisplayName(); }), c.want);
  }

  auto sizes = withKernelHostName("host-of-ivan", [] {
    win::WCHAR buf[16];
    win::DWORD small = 12, exact = 13, none = 13;
    std::vector<win::DWORD> out;
    out.push_back(win::GetComputerNameExW(win::ComputerNamePhysicalDnsHostname, buf, &small));
    out.push_back(win::GetLastError());
    out.push_back(small);
    out.push_back(win::GetComputerNameExW(win::ComputerNameDnsHostname, buf, &exact));
    out.push_back(exact);
    out.push_back(buf[12] == u'\0');
    out.push_back(win::GetComputerNameExW(win::ComputerNameDnsFullyQualified, buf, &none));
    out.push_back(win::GetLastError());
    out.push_back(win::GetComputerNameExW(win::ComputerNameDnsHostname, buf, nullptr));
    out.push_back(win::GetLastError());
    return out;
  });
  EXPECT_EQ(sizes,
            (std::vector<win::DWORD>{0, win::ERROR_MORE_DATA, 13, 1, 12, 1, 0,
                                     win::ERROR_NOT_SUPPORTED, 0, win::ERROR_INVALID_PARAMETER}));
}

TEST_F(DeviceIdentityTest, OlderSharedKeyGoesToOneAccountOnly) {
  fs::create_directories(appDir_);
  auto first = loadOrCreateDeviceIdentity(kEndpoint, "seed");
  ASSERT_TRUE(first.ok());
  sealTo(appDir_ / "devicekey.dat", first->privateKey);
  fs::remove_all(appDir_ / "devicekeys");

  auto alice = loadOrCreateDeviceIdentity(kEndpoint, "alice");
  ASSERT_TRUE(alice.ok()) << alice.error().message();
  EXPECT_EQ(alice->privateKey, first->privateKey);
  EXPECT_TRUE(fs::exists(appDir_ / "devicekey.dat"));
  auto bob = loadOrCreateDeviceIdentity(kEndpoint, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_NE(bob->privateKey, first->privateKey);
  EXPECT_EQ(loadOrCreateDeviceIdentity(kEndpoint, "alice")->privateKey, first->privateKey);

  // Reading without creating: the older key only for its account.
  EXPECT_FALSE(loadExistingDeviceKey(kEndpoint, "carol").found);
  fs::remove(*accountDeviceKeyFilePath(kEndpoint, "alice"));
  auto existing = loadExistingDeviceKey(kEndpoint, "alice");
  EXPECT_TRUE(existing.found);
  EXPECT_EQ(existing.privateKey, first->privateKey);
}

TEST_F(DeviceIdentityTest, ExistingKeyIsNeverCreated) {
  EXPECT_FALSE(loadExistingDeviceKey(kEndpoint, "nobody").found);
  EXPECT_TRUE(filesIn(appDir_ / "devicekeys").empty());
  EXPECT_FALSE(fs::exists(appDir_ / "installation-id.dat"));
}

TEST_F(DeviceIdentityTest, RotationHappensOncePerRefusedKey) {
  auto id = loadOrCreateDeviceIdentity(kEndpoint, "alice");
  ASSERT_TRUE(id.ok());
  auto r1 = rotateDeviceKeyIfCurrent(kEndpoint, "alice", id->privateKey);
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_NE(r1->privateKey, id->privateKey);
  EXPECT_EQ(r1->publicKey, publicOf(r1->privateKey));
  auto r2 = rotateDeviceKeyIfCurrent(kEndpoint, "alice", id->privateKey);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->privateKey, r1->privateKey);
  EXPECT_EQ(loadExistingDeviceKey(kEndpoint, "alice").privateKey, r1->privateKey);
}

TEST_F(DeviceIdentityTest, DamagedFilesAreReportedAndKept) {
  auto id = loadOrCreateDeviceIdentity(kEndpoint, "alice");
  ASSERT_TRUE(id.ok());
  std::string keyPath = *accountDeviceKeyFilePath(kEndpoint, "alice");
  std::string good = testing::readFile(keyPath);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"torn", [&] { testing::writeFile(keyPath, good.substr(0, good.size() / 2)); },
       "unprotecting device key: dpapi: CryptUnprotectData: "},
      {"tampered",
       [&] {
         std::string t = good;
         t[t.size() - 3] ^= 0x20;
         testing::writeFile(keyPath, t);
       },
       "unprotecting device key: dpapi: CryptUnprotectData: "},
      {"not a key", [&] { sealTo(keyPath, "c2hvcnQ="); }, "parsing device key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    std::string damaged = testing::readFile(keyPath);
    auto r = loadOrCreateDeviceIdentity(kEndpoint, "alice");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_EQ(testing::readFile(keyPath), damaged);
  }

  testing::writeFile(keyPath, good);
  struct IDCase {
    std::string stored;
    bool ok;
  } ids[] = {
      {"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", true},
      {"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dz", false},
      {"0a1b2c3d4e5f-4a6b-8c7d-8e9fa0b1c2d3-", false},
  };
  for (const IDCase& c : ids) {
    sealTo(appDir_ / "installation-id.dat", c.stored);
    auto r = loadOrCreateDeviceIdentity(kEndpoint, "alice");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->installationID, c.stored);
    } else {
      ASSERT_FALSE(r.ok()) << c.stored;
      EXPECT_EQ(r.error().message(), "reading installation identity: invalid persisted value");
    }
  }
}

TEST_F(DeviceIdentityTest, AnotherUserCannotOpenTheFiles) {
  ASSERT_TRUE(loadOrCreateDeviceIdentity(kEndpoint, "alice").ok());
  ASSERT_FALSE(saveRememberedLogin(kEndpoint, "alice", "s3cret"));
  ::setenv("TESSALINE_WINSIM_USER", "mallory", 1);
  auto r = loadOrCreateDeviceIdentity(kEndpoint, "alice");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              StartsWith("unprotecting device key: dpapi: CryptUnprotectData: "));
  EXPECT_FALSE(loadExistingDeviceKey(kEndpoint, "alice").found);
  EXPECT_FALSE(loadRememberedLogin().found);
  EXPECT_FALSE(fs::exists(appDir_ / "credentials.dat"));
}

TEST_F(DeviceIdentityTest, RememberedLogin) {
  ASSERT_FALSE(saveRememberedLogin(kEndpoint, "alice", "s3cret"));
  std::string sealed = testing::readFile(appDir_ / "credentials.dat");
  EXPECT_THAT(sealed, ::testing::Not(HasSubstr("s3cret")));
  auto got = loadRememberedLogin();
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.login.Gateway, kEndpoint);
  EXPECT_EQ(got.login.Name, "alice");
  EXPECT_EQ(got.login.Password, "s3cret");

  ASSERT_FALSE(saveRememberedLogin(kEndpoint, "alice", ""));
  EXPECT_FALSE(loadRememberedLogin().found);
  EXPECT_FALSE(fs::exists(appDir_ / "credentials.dat"));

  ASSERT_FALSE(saveRememberedLogin(kEndpoint, "alice", "pw"));
  clearRememberedLogin();
  EXPECT_FALSE(fs::exists(appDir_ / "credentials.dat"));
  clearRememberedLogin();
}

// Processes that sign in at once end up with one key: the byte lock
// serialises them.
TEST_F(DeviceIdentityTest, ConcurrentProcessesCreateOneIdentity) {
  constexpr int kChildren = 6;
  std::vector<std::pair<pid_t, int>> children;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = tessaline::testbed::forkTied();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // all start together
      auto id = loadOrCreateDeviceIdentity(kEndpoint, "alice");
      std::string line = id.ok() ? id->privateKey + " " + id->installationID : "error";
      (void)::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF releases every child
  std::set<std::string> answers;
  for (auto [pid, fd] : children) {
    std::string line;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(line, "error");
    answers.insert(line);
  }
  EXPECT_EQ(answers.size(), 1u);
  auto mine = loadOrCreateDeviceIdentity(kEndpoint, "alice");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*answers.begin(), mine->privateKey + " " + mine->installationID);
}

TEST_F(DeviceIdentityTest, LockWaitIsBounded) {
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = tessaline::testbed::forkTied();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto rel = acquireDeviceIdentityLock();
    char c = rel.ok() ? 'y' : 'n';
    (void)::write(held[1], &c, 1);
    (void)::read(release[0], &c, 1);
    if (rel.ok()) (void)(*rel)();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto blocked = acquireDeviceIdentityLock(std::chrono::milliseconds(100));
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error().message(), StartsWith("locking device identity store: "));
  (void)::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto free = acquireDeviceIdentityLock();
  ASSERT_TRUE(free.ok()) << free.error().message();
  EXPECT_FALSE((*free)());
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace tessaline
