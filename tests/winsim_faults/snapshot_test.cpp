// The host snapshot: a sorted line list whose diff shows each kind of change
// a crash could leave, and the command-line tool that prints it.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include "testbed/snapshot/snapshot.h"

#include "platform/winsim/state_store.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_net/net_fixture.h"

namespace {

namespace snap = tessaline::testbed::snapshot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SnapshotDiff, AddedAndRemovedLines) {
  struct Case {
    snap::Lines a, b, added, removed;
  } cases[] = {
      {{}, {}, {}, {}},
      {{"x", "y"}, {"x", "y"}, {}, {}},
      {{"x"}, {"x", "y"}, {"y"}, {}},
      {{"x", "y"}, {"y"}, {}, {"x"}},
      {{"a", "b"}, {"b", "c"}, {"c"}, {"a"}},
      {{"d", "d"}, {"d"}, {}, {"d"}},  // a repeated line counts each time
  };
  for (const auto& c : cases) {
    auto d = snap::diff(c.a, c.b);
    EXPECT_EQ(d.added, c.added);
    EXPECT_EQ(d.removed, c.removed);
    EXPECT_EQ(d.empty(), c.added.empty() && c.removed.empty());
  }
  EXPECT_EQ(snap::diff({"a"}, {"b"}).text(), "- a\n+ b\n");
}

class SnapshotTest : public nettest::ClientNamespaceTest {
 protected:
  void SetUp() override {
    ClientNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/tsl-snap-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runFolder = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!runFolder.empty()) std::filesystem::remove_all(runFolder, ec);
    ClientNamespaceTest::TearDown();
  }

  snap::Lines take() {
    auto lines = snap::take({topo->clientNamespace(), topo->hostDir(), runFolder});
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : snap::Lines{};
  }

  std::string runFolder;
};

TEST_F(SnapshotTest, IsSortedAndCoversTheHost) {
  auto lines = take();
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  auto has = [&](const std::string& prefix, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("route v4 table=main", "default via " + eth().gateway4));
  EXPECT_TRUE(has("route v4 table=local", "type=local"));
  EXPECT_TRUE(has("route v6 table=main", "default via"));
  EXPECT_TRUE(has("addr " + eth().kernelName, eth().address4 + "/24"));
  EXPECT_TRUE(has("link " + eth().kernelName, "carrier=1"));
  EXPECT_TRUE(has("if ", "guid=\"" + eth().guid + "\""));
  EXPECT_TRUE(has("if ", "teredoNextHop="));
  EXPECT_TRUE(has("reg tcpip\\" + eth().guid, "DhcpNameServer="));
  EXPECT_TRUE(has("dir . ", "mode=0700"));
  EXPECT_FALSE(has("fw ", "")) << "the host holds no firewall rules";
  EXPECT_TRUE(snap::diff(lines, take()).empty()) << "a quiet host snapshots the same twice";
}

// Each kind of change shows as lines of its own, and undoing it leaves no
// diff.
TEST_F(SnapshotTest, ChangesShowAsLineDiffs) {
  const std::string ns = topo->clientNamespace();
  const std::string dev = eth().kernelName;
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> change, undo;
    std::string added;  // a text of an added line
  } cases[] = {
      {"route in another table",
       {{"ip", "-n", ns, "route", "add", "10.55.0.0/16", "dev", dev, "table", "77"}},
       {{"ip", "-n", ns, "route", "del", "10.55.0.0/16", "dev", dev, "table", "77"}},
       "route v4 table=77 type=unicast 10.55.0.0/16 dev " + dev},
      {"multipath route",
       {{"ip", "-n", ns, "route", "add", "10.56.0.0/16", "nexthop", "via", eth().gateway4, "dev",
         dev, "weight", "2", "nexthop", "via", "192.168.1.3", "dev", dev}},
       {{"ip", "-n", ns, "route", "del", "10.56.0.0/16"}},
       "nexthop via " + eth().gateway4 + " dev " + dev + " weight 2 nexthop via 192.168.1.3 dev " +
           dev + " weight 1"},
      {"address",
       {{"ip", "-n", ns, "addr", "add", "10.57.0.2/24", "dev", dev, "noprefixroute"}},
       {{"ip", "-n", ns, "addr", "del", "10.57.0.2/24", "dev", dev}},
       "10.57.0.2/24 scope global noprefixroute"},
      {"firewall rule",
       {{"ip", "netns", "exec", ns, "iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "9", "-j",
         "DROP"}},
       {{"ip", "netns", "exec", ns, "iptables", "-D", "OUTPUT", "-p", "udp", "--dport", "9", "-j",
         "DROP"}},
       "--dport 9 -j DROP"},
  };
  const auto base = take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& argv : c.change) ASSERT_TRUE(tessaline::testbed::runCommand(argv));
    auto d = snap::diff(base, take());
    bool found = false;
    for (const auto& l : d.added) found = found || l.find(c.added) != std::string::npos;
    EXPECT_TRUE(found) << d.text();
    EXPECT_THAT(d.removed, IsEmpty());
    for (const auto& argv : c.undo) ASSERT_TRUE(tessaline::testbed::runCommand(argv));
    auto back = snap::diff(base, take());
    // iptables leaves its (now empty) chains behind: only those may stay.
    for (const auto& l : back.added) EXPECT_EQ(l.rfind("fw ", 0), 0u) << l;
    EXPECT_THAT(back.removed, IsEmpty());
  }
}

TEST_F(SnapshotTest, LinkDownAndPort53ListenerShow) {
  const auto base = take();
  // This thread runs in the client namespace: the socket is the host's.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(0x7F000036);  // 127.0.0.54: the stub resolver has .53
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto d = snap::diff(base, take());
  ::close(fd);
  EXPECT_THAT(d.added, ElementsAre("listen udp 127.0.0.54:53"));
  EXPECT_THAT(d.removed, IsEmpty());

  ipOutput({"link", "set", eth().kernelName, "down"});
  d = snap::diff(base, take());
  bool down = false;
  for (const auto& l : d.added)
    down = down || (l.rfind("link " + eth().kernelName + " ", 0) == 0 &&
                    l.find("carrier=0") != std::string::npos);
  EXPECT_TRUE(down) << d.text();
}

TEST_F(SnapshotTest, RunFolderFilesWithModeSizeAndDigestLinksNotFollowed) {
  std::filesystem::create_directory(runFolder + "/sub");
  std::filesystem::permissions(runFolder + "/sub", std::filesystem::perms(0750));
  { std::ofstream(runFolder + "/sub/a.json") << "abc"; }
  std::filesystem::permissions(runFolder + "/sub/a.json", std::filesystem::perms(0600));
  std::filesystem::create_symlink("/etc/passwd", runFolder + "/link");
  std::vector<std::string> files;
  for (const auto& l : take())
    if (l.rfind("file ", 0) == 0 || l.rfind("symlink ", 0) == 0 || l.rfind("dir ", 0) == 0)
      files.push_back(l);
  EXPECT_THAT(files,
              ElementsAre(::testing::StartsWith("dir . mode="), "dir sub mode=0750",
                          "file sub/a.json mode=0600 size=3 "
                          "sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                          "symlink link -> /etc/passwd"));
}

TEST_F(SnapshotTest, ToolPrintsTheSnapshot) {
  auto out = tessaline::testbed::runCommand({tessaline::testbed::builtFile(TSL_SNAPSHOT),
                                             topo->clientNamespace(), topo->hostDir(), runFolder});
  ASSERT_TRUE(out) << out.error().message();
  std::string want;
  for (const auto& l : take()) want += l + "\n";
  EXPECT_EQ(*out, want);
  auto usage =
      tessaline::testbed::captureCommand({.argv = {tessaline::testbed::builtFile(TSL_SNAPSHOT)}});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->exitCode, 2);
}

}  // namespace
