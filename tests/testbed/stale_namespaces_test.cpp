// What a killed suite left behind goes at the next build; nothing of a live
// suite, and nothing that is not the testbed's, is touched.
#include "testbed/topology/stale_namespaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsim/net_safety.h"
#include "testbed/topology/topology.h"

namespace {

using tessaline::testbed::ChildProcess;
using tessaline::testbed::Topology;

bool namespaceExists(const std::string& name) {
  return std::filesystem::exists("/run/netns/" + name);
}

bool marked(const std::string& name) {
  for (const auto& m : winsim::listNetworkNamespaceMarks())
    if (m.name == name) return true;
  return false;
}

TEST(StaleNamespaces, NamesRecordTheirCreator) {
  std::string name = tessaline::testbed::ownedName("tslc", 7);
  auto creator = tessaline::testbed::creatorOf(name, "tslc");
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, winsim::currentProcessRef());
  for (const char* other : {"tslc-12-7", "tslc-12-x-7", "tslc-12-34-", "tsli-12-34-7",
                            "tslc12-34-5", "tslc--34-5", "tslc-0-34-5"})
    EXPECT_FALSE(tessaline::testbed::creatorOf(other, "tslc")) << other;
}

TEST(StaleNamespaces, AKilledSuitesLeftoversGoAndNothingElse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked suite starts threads, which ThreadSanitizer does not support";
#endif
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  auto mine = Topology::build({});
  ASSERT_TRUE(mine) << mine.error().message();

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  auto killed = ChildProcess::run([&] {
    auto t = Topology::build({});
    if (!t) return 1;
    std::string text = (*t)->clientNamespace() + " " + (*t)->ispNamespace() + " " +
                       (*t)->internetNamespace() + " " + (*t)->hostDir();
    (void)::write(report[1], text.data(), text.size());
    ::raise(SIGKILL);  // no teardown
    return 2;
  });
  ::close(report[1]);
  ASSERT_TRUE(killed) << killed.error().message();
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  std::string foreign = "tslc-" + std::to_string(killed->pid());
  ASSERT_EQ(killed->wait(), 128 + SIGKILL);
  std::istringstream in(text);
  std::vector<std::string> left;
  for (std::string w; in >> w;) left.push_back(w);
  ASSERT_EQ(left.size(), 4u) << text;
  std::string hostDir = left.back();
  left.pop_back();

  // A namespace of another form, though it names the same dead pid.
  ASSERT_TRUE(tessaline::testbed::runCommand({"ip", "netns", "add", foreign}));
  auto resolvConf = [](const std::string& ns) { return std::filesystem::path("/etc/netns") / ns; };
  struct Cleanup {
    std::vector<std::string> names;
    std::filesystem::path foreignConf;
    ~Cleanup() {
      for (auto& n : names) (void)tessaline::testbed::runCommand({"ip", "netns", "del", n});
      std::error_code ec;
      std::filesystem::remove_all(foreignConf, ec);
    }
  } cleanup{left, resolvConf(foreign)};
  cleanup.names.push_back(foreign);
  ASSERT_TRUE(std::filesystem::create_directories(resolvConf(foreign)));

  // A build of another suite running beside may have reaped them already.
  tessaline::testbed::reapStale();
  for (auto& ns : left) {
    EXPECT_FALSE(namespaceExists(ns)) << ns;
    EXPECT_FALSE(marked(ns)) << ns;
  }
  EXPECT_FALSE(std::filesystem::exists(hostDir));
  EXPECT_FALSE(std::filesystem::exists(resolvConf(left[0]))) << "the client's resolv.conf folder";
  EXPECT_TRUE(namespaceExists(foreign));
  EXPECT_TRUE(std::filesystem::exists(resolvConf(foreign)));
  auto& t = **mine;
  for (const auto* ns : {&t.clientNamespace(), &t.ispNamespace(), &t.internetNamespace()}) {
    EXPECT_TRUE(namespaceExists(*ns)) << *ns;
    EXPECT_FALSE(t.runOnThreadIn(*ns, [] { return winsim::checkNetworkNamespace(); })) << *ns;
  }
  EXPECT_TRUE(std::filesystem::exists(t.hostDir()));
  EXPECT_TRUE(std::filesystem::exists(resolvConf(t.clientNamespace())));
}

// Reapers of suites running beside each other meet on the same leftovers: once
// any of them has returned, the folder is gone, however they interleave.
TEST(StaleNamespaces, ReapersSideBySideEachLeaveTheFolderGone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked creator is a child of a threaded process";
#endif
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  constexpr int kRounds = 5, kReapers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A creator that leaves a deep host folder and is gone.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    auto creator = ChildProcess::run([&] {
      std::string dir = (std::filesystem::temp_directory_path() /
                         (tessaline::testbed::ownedName("tsl-host", 1) + "-XXXXXX"))
                            .string();
      if (!::mkdtemp(dir.data())) return 1;
      for (int d = 0; d < 40; ++d) {
        auto sub = std::filesystem::path(dir) / ("d" + std::to_string(d));
        std::error_code ec;
        std::filesystem::create_directories(sub / "inner", ec);
        if (ec) return 1;
        for (int f = 0; f < 40; ++f) std::ofstream(sub / "inner" / std::to_string(f)) << f;
      }
      (void)::write(report[1], dir.data(), dir.size());
      return 0;
    });
    ::close(report[1]);
    ASSERT_TRUE(creator) << creator.error().message();
    std::string dir;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
      dir.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    ASSERT_EQ(creator->wait(), 0);
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir};

    bool leftBehind[kReapers] = {};
    std::vector<std::thread> reapers;
    for (int r = 0; r < kReapers; ++r)
      reapers.emplace_back([&, r] {
        tessaline::testbed::reapStale();
        leftBehind[r] = std::filesystem::exists(dir);
      });
    for (auto& t : reapers) t.join();
    for (int r = 0; r < kReapers; ++r) EXPECT_FALSE(leftBehind[r]) << "reaper " << r << ": " << dir;
  }
}

}  // namespace
