// The world of the run command as a newcomer meets it: the printed demo
// account signs in, and every server of it connects through the real worker.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/topology.h"
#include "tests/ui_road/window_fixture.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline::uitest {
namespace {

namespace tb = tessaline::testbed;
using namespace std::chrono_literals;

// Runs the world program as a child process, learns from its printed lines the environment, the
// client's network namespace and the demo account, and then uses the window inside that namespace
// as a newcomer would. The child's input pipe controls its life: it is held open during the test
// and closed to let the world end. TearDown goes backwards through the setup, from the window and
// the tunnels to the namespace and the world, and then checks that the namespace is gone.
class LocalWorld : public ::testing::Test, protected windowDriver {
 protected:
  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and network namespaces";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tsl-local-world-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    state_ = tmpl;
    fs::create_directories(state_ / "host");
    fs::create_directories(state_ / "Users/user/AppData/Roaming");
    ::setenv("TESSALINE_WINSIM_DIR", (state_ / "host").c_str(), 1);
    ::setenv("USERPROFILE", (state_ / "Users/user").c_str(), 1);
    ::setenv("APPDATA", (state_ / "Users/user/AppData/Roaming").c_str(), 1);
    // A fatal failure in there returns only from startWorld; as the last step of SetUp it leaves
    // nothing to run on, and googletest then skips the test body.
    startWorld();
  }
  // Runs after a skipped or failed SetUp too, so each step has to cope with a window, world or
  // namespace that never came to be.
  void TearDown() override {
    closeWindow();
    for (auto& t : tunnels_) (void)Stop(*t);
    // The test leaves the client's namespace before the world is told to end and its removal is
    // checked.
    scope_.reset();
    if (world_) {
      ::close(toWorld_);
      // Closing the only write end gives the world end of file on its input; it must then exit
      // with 0 within a minute.
      EXPECT_EQ(world_->waitFor(60s), std::optional<int>(0));
      world_->stop();
    }
    for (const auto& ns : {clientNamespace_})
      if (!ns.empty()) {
        EXPECT_FALSE(fs::exists("/run/netns/" + ns)) << ns;
      }
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(state_, ec);
    setTrustedRootsFile("");
  }

  void startWorld() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding its own copy of
    // in[1] would never see end of file on its input.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    tb::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(TSL_WORLD_PATH), "--state-dir", state_.string()};
    spec.stdinFd = in[0];
    spec.stdoutFd = out[1];
    // The child's ends are closed here right after the start; with out[1] still open, a child that
    // died early would never show as end of file to the reader.
    auto child = tb::ChildProcess::start(spec);
    ::close(in[0]);
    ::close(out[1]);
    toWorld_ = in[1];
    ASSERT_TRUE(child.ok()) << child.error().message();
    world_.emplace(std::move(*child));
    std::string printed = readUntilReady(out[0]);
    ::close(out[0]);
    ASSERT_NE(printed.find("world ready\n"), std::string::npos) << printed;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("env ", 0) == 0) {
        const std::string assignment = line.substr(4);
        // Split at the first '=', so a value may itself contain one.
        const size_t eq = assignment.find('=');
        ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
      } else if (line.rfind("client namespace: ", 0) == 0) {
        clientNamespace_ = line.substr(18);
      } else if (line.rfind("demo account: login ", 0) == 0) {
        std::istringstream words(line.substr(20));
        std::string word;
        // Takes the first and third words and drops the second: "a b c" gives login a and password
        // c. Neither may contain a space.
        words >> login_ >> word >> password_;
      }
    }
    // The password is the last word read, so a non-empty one means the account line was complete.
    ASSERT_FALSE(password_.empty()) << printed;
    auto scope = tb::NamespaceScope::enter(clientNamespace_);
    ASSERT_TRUE(scope) << scope.error().message();
    scope_ = std::move(*scope);
  }

  // Returns whatever arrived by the marker, by end of file or after 120 s; the caller looks for
  // the marker itself to tell these apart. Lines it needs must be printed before the marker, as
  // later output may go unread.
  static std::string readUntilReady(int fd) {
    std::string seen;
    auto until = std::chrono::steady_clock::now() + 120s;
    while (seen.find("world ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // The one-second limit lets the loop check its deadline again even when the child stays
      // silent.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
  }

  fs::path state_;
  std::optional<tb::ChildProcess> world_;
  int toWorld_ = -1;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::string clientNamespace_, login_, password_;
  // Kept so that TearDown can stop a tunnel whose test ended before its disconnect was done.
  std::vector<std::shared_ptr<tunnel>> tunnels_;
};

TEST_F(LocalWorld, TheDemoAccountSignsInAndEveryServerConnects) {
  openWindow();
  signInAs(login_, password_);
  ASSERT_TRUE(waitForTitle("Готово к подключению")) << shown(ui_->statusDetail);
  ASSERT_EQ(ui_->servers.size(), 3u);
  // Keyed by name, so the order of the servers does not matter; each one stands for a different
  // protocol.
  const std::map<std::string, std::string> protocols = {
      {"Рига", "Активный протокол: AmneziaWG 2.0"},
      {"Вена", "Активный протокол: Hysteria2"},
      {"Осло", "Активный протокол: VLESS + Reality Direct-TUN"}};
  // Entry 0 of the list is not a server, so entry i belongs to servers[i - 1].
  for (int i = 1; i <= 3; ++i) {
    const std::string name = ui_->servers[static_cast<size_t>(i - 1)].ServerName;
    SCOPED_TRACE(name);
    ui_->serverCombo->setCurrentIndex(i);
    click(ui_->powerWidget);
    // The wait ends at once if the window is not busy, so this relies on the click having set busy
    // before it returns.
    ASSERT_EQ(titleWhenIdle(180000), "VPN защищает соединение") << shown(ui_->statusDetail);
    EXPECT_EQ(shown(ui_->statusDetail), protocols.at(name));
    tunnels_.push_back(ui_->active);
    // The same button disconnects, and the tunnel must be fully down before the next server is
    // chosen.
    click(ui_->powerWidget);
    ASSERT_EQ(titleWhenIdle(60000), "VPN выключен") << shown(ui_->statusDetail);
  }
}

}  // namespace
}  // namespace tessaline::uitest
