// What a killed suite left behind goes at the next build; nothing of a live
// suite, and nothing that is not the testbed's, is touched.
#include "testbed/topology/stale_namespaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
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

}  // namespace
