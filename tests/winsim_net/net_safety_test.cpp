// The network layer never runs in the machine's own namespace, nor in one
// that no test marked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "net_fixture.h"
#include "platform/win/windns.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_safety.h"

namespace {

struct Call {
  const char* name;
  std::function<win::DWORD()> run;
};

std::vector<Call> everyKindOfCall() {
  return {
      {"GetIpForwardTable2",
       [] {
         win::PMIB_IPFORWARD_TABLE2 t = nullptr;
         return win::GetIpForwardTable2(AF_INET, &t);
       }},
      {"CreateIpForwardEntry2",
       [] {
         win::MIB_IPFORWARD_ROW2 row;
         win::InitializeIpForwardEntry(&row);
         row.InterfaceIndex = 1;
         row.DestinationPrefix.Prefix = nettest::addr("203.0.113.0");
         row.DestinationPrefix.PrefixLength = 24;
         row.NextHop = nettest::addr("0.0.0.0");
         return win::CreateIpForwardEntry2(&row);
       }},
      {"DeleteIpForwardEntry2",
       [] {
         win::MIB_IPFORWARD_ROW2 row;
         win::InitializeIpForwardEntry(&row);
         row.InterfaceIndex = 1;
         row.DestinationPrefix.Prefix = nettest::addr("0.0.0.0");
         row.NextHop = nettest::addr("0.0.0.0");
         return win::DeleteIpForwardEntry2(&row);
       }},
      {"CreateUnicastIpAddressEntry",
       [] {
         win::MIB_UNICASTIPADDRESS_ROW row;
         win::InitializeUnicastIpAddressEntry(&row);
         row.InterfaceIndex = 1;
         row.Address = nettest::addr("10.200.0.1");
         row.OnLinkPrefixLength = 32;
         return win::CreateUnicastIpAddressEntry(&row);
       }},
      {"GetIfEntry2",
       [] {
         win::MIB_IF_ROW2 row{};
         row.InterfaceIndex = 1;
         return win::GetIfEntry2(&row);
       }},
      {"SetIpInterfaceEntry",
       [] {
         win::MIB_IPINTERFACE_ROW row;
         win::InitializeIpInterfaceEntry(&row);
         row.Family = AF_INET;
         row.InterfaceIndex = 1;
         row.NlMtu = 1300;
         return win::SetIpInterfaceEntry(&row);
       }},
      {"GetAdaptersAddresses",
       [] {
         win::ULONG size = 0;
         return win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
       }},
      {"GetBestRoute2",
       [] {
         win::MIB_IPFORWARD_ROW2 row{};
         win::SOCKADDR_INET dst = nettest::addr("192.0.2.80"), src{};
         return win::GetBestRoute2(nullptr, 0, nullptr, &dst, 0, &row, &src);
       }},
      {"NotifyRouteChange2",
       [] {
         win::HANDLE h = nullptr;
         return win::NotifyRouteChange2(
             AF_UNSPEC, [](void*, win::PMIB_IPFORWARD_ROW2, win::MIB_NOTIFICATION_TYPE) {}, nullptr,
             win::FALSE, &h);
       }},
      {"DnsFlushResolverCache",
       [] { return win::DnsFlushResolverCache() ? win::DWORD{0} : win::GetLastError(); }},
  };
}

class HostDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tsl-safety-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("TESSALINE_WINSIM_DIR", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(HostDir, EveryNetworkCallRefusesTheInitialNamespace) {
  // This thread runs where the test was started: the machine's own namespace
  // (or, unprivileged, one whose identity cannot be proven).
  EXPECT_TRUE(winsim::checkNetworkNamespace());
  for (auto& call : everyKindOfCall()) {
    EXPECT_EQ(call.run(), win::ERROR_ACCESS_DENIED) << call.name;
  }
  EXPECT_FALSE(winsim::markCurrentNetworkNamespace("not-allowed").ok());
}

TEST_F(HostDir, AnUnmarkedNamespaceIsRefusedUntilMarked) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  std::string ns = "tslu-" + std::to_string(getpid());
  ASSERT_TRUE(tessaline::testbed::runCommand({"ip", "netns", "add", ns}));
  {
    auto scope = tessaline::testbed::NamespaceScope::enter(ns);
    ASSERT_TRUE(scope);
    base::Error refused = winsim::checkNetworkNamespace();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message().find("not marked"), std::string::npos) << refused.message();
    for (auto& call : everyKindOfCall())
      EXPECT_EQ(call.run(), win::ERROR_ACCESS_DENIED) << call.name;

    auto mark = winsim::markCurrentNetworkNamespace(ns);
    ASSERT_TRUE(mark) << mark.error().message();
    EXPECT_FALSE(winsim::checkNetworkNamespace());
    win::MIB_IF_ROW2 row{};
    row.InterfaceIndex = 1;  // lo
    EXPECT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
    EXPECT_EQ(row.Type, win::IF_TYPE_SOFTWARE_LOOPBACK);
    EXPECT_FALSE(winsim::unmarkNetworkNamespace(*mark));
    EXPECT_TRUE(winsim::checkNetworkNamespace());
  }
  EXPECT_TRUE(tessaline::testbed::runCommand({"ip", "netns", "del", ns}));
}

// A namespace made under one name, deleted at the end with every mark made
// in it, even when an assertion ends the test early.
class ScratchNamespace {
 public:
  explicit ScratchNamespace(std::string name) : name_(std::move(name)) {}
  ~ScratchNamespace() {
    for (auto& m : marks_) (void)winsim::unmarkNetworkNamespace(m);
    if (added_) (void)tessaline::testbed::runCommand({"ip", "netns", "del", name_});
  }
  base::Error add() {
    auto r = tessaline::testbed::runCommand({"ip", "netns", "add", name_});
    added_ = r.ok();
    return r.ok() ? base::Error() : r.error();
  }
  base::Error del() {
    added_ = false;
    auto r = tessaline::testbed::runCommand({"ip", "netns", "del", name_});
    return r.ok() ? base::Error() : r.error();
  }
  unsigned long inode() const {
    struct stat st {};
    return ::stat(("/run/netns/" + name_).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  base::Result<winsim::NamespaceMark> mark() {
    auto scope = tessaline::testbed::NamespaceScope::enter(name_);
    if (!scope) return scope.error();
    auto m = winsim::markCurrentNetworkNamespace(name_);
    if (m) marks_.push_back(*m);
    return m;
  }
  base::Error check() const {
    auto scope = tessaline::testbed::NamespaceScope::enter(name_);
    if (!scope) return scope.error();
    return winsim::checkNetworkNamespace();
  }

 private:
  std::string name_;
  bool added_ = false;
  std::vector<winsim::NamespaceMark> marks_;
};

// Namespace inodes come back at once: a mark left by a deleted namespace
// must not pass a later namespace with its inode (under its very name, even),
// and removing the old mark must not take the new one.
TEST_F(HostDir, AReusedInodeNeitherInheritsNorLosesAMark) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  ScratchNamespace ns("tslr-" + std::to_string(getpid()));
  ASSERT_FALSE(ns.add());
  auto stale = ns.mark();
  ASSERT_TRUE(stale) << stale.error().message();
  ASSERT_FALSE(ns.check());
  ASSERT_FALSE(ns.del());  // its mark stays behind, as after a killed teardown

  bool reused = false;
  for (int i = 0; i < 100 && !reused; ++i) {
    ASSERT_FALSE(ns.add());
    reused = ns.inode() == stale->inode;
    if (!reused) {
      ASSERT_FALSE(ns.del());
    }
  }
  if (!reused) GTEST_SKIP() << "the kernel handed out no inode twice";

  base::Error refused = ns.check();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("not marked"), std::string::npos) << refused.message();
  auto fresh = ns.mark();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->cookie, stale->cookie);
  EXPECT_FALSE(ns.check());
  EXPECT_FALSE(winsim::unmarkNetworkNamespace(*stale));
  EXPECT_FALSE(ns.check()) << "the old namespace's unmark took the new mark";
}

// What the guard trusts only root can have written.
TEST_F(HostDir, AMarkNotWrittenByRootIsRefused) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  ScratchNamespace ns("tslo-" + std::to_string(getpid()));
  ASSERT_FALSE(ns.add());
  auto mark = ns.mark();
  ASSERT_TRUE(mark) << mark.error().message();
  std::string path = std::string(winsim::kNetnsMarkerDir) + "/" + std::to_string(mark->cookie);
  for (auto [uid, mode] : {std::pair{65534u, 0644u}, std::pair{0u, 0666u}}) {
    SCOPED_TRACE(path + " uid " + std::to_string(uid) + " mode " + std::to_string(mode));
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(ns.check());
  }
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(ns.check());
}

TEST(HostState, BelongsToTheNamespaceThatFirstUsedIt) {
  if (!tessaline::testbed::topologySupported()) {
    GTEST_SKIP() << "needs root and iproute2";
  }
  auto a = tessaline::testbed::Topology::build({});
  ASSERT_TRUE(a) << a.error().message();
  auto b = tessaline::testbed::Topology::build({});
  ASSERT_TRUE(b) << b.error().message();
  // b's build pointed the environment at b's host folder; use a's from b's namespace.
  setenv("TESSALINE_WINSIM_DIR", (*a)->hostDir().c_str(), 1);
  auto scope = tessaline::testbed::NamespaceScope::enter((*b)->clientNamespace());
  ASSERT_TRUE(scope);
  win::MIB_IF_ROW2 row{};
  row.InterfaceIndex = 1;
  EXPECT_EQ(win::GetIfEntry2(&row), win::ERROR_ACCESS_DENIED);
}

}  // namespace
