// The testbed node's control socket, driven with wg(8) and with raw requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "base/format.h"
#include "platform/wg/crypto.h"
#include "testbed/topology/build_tree.h"
#include "tests/wg/harness.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

std::atomic<int> serial{0};

int connectUnix(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads one answer, up to its blank line; empty when none comes within limit.
std::string readAnswer(int s, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
  return out;
}

// One request on a connection of its own; the answer, or empty.
std::string request(const std::string& path, const std::string& text) {
  int s = connectUnix(path);
  if (s < 0) return "";
  send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer = readAnswer(s);
  close(s);
  return answer;
}

std::string valueOf(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  if (at == std::string::npos || (at && text[at - 1] != '\n')) return "";
  at += key.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// The errno of binding a UDP port of the namespace on IPv4 (0 when it is free).
int udpBindErrno(const std::string& netns, uint16_t port) {
  int code = -1;
  wgtest::inNetns(netns, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    code = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    close(s);
  });
  return code;
}

// A node alone in a namespace, its log kept in a file.
struct Node {
  std::string ifName;
  std::string sock, confPath, logPath;
  std::unique_ptr<wgtest::Child> child;

  Node(const wgtest::Netns& ns, const std::string& name, uint16_t port) : ifName(name) {
    int n = serial++;
    sock = "/var/run/wireguard/" + ifName + ".sock";
    confPath = base::sprintf("/tmp/tsl-wg-ctl-%d-%d.conf", getpid(), n);
    logPath = base::sprintf("/tmp/tsl-wg-ctl-%d-%d.log", getpid(), n);
    {
      std::ofstream f(confPath);
      f << "private_key=" << toHex(generatePrivateKey()) << "\nlisten_port=" << port << "\n";
    }
    chmod(confPath.c_str(), 0600);
    child = std::make_unique<wgtest::Child>(
        ns.name(), std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" 2>>" + logPath,
                                            tessaline::testbed::builtFile(AWG_NODE_PATH),
                                            "--interface", ifName, "--config", confPath});
  }
  ~Node() {
    child.reset();
    std::remove(confPath.c_str());
    std::remove(logPath.c_str());
  }
  bool answers() const {
    return wgtest::eventually(
        [&] { return request(sock, "get=1\n\n").find("errno=0\n\n") != std::string::npos; }, 5s);
  }
  std::string get() const { return request(sock, "get=1\n\n"); }
  std::string log() const {
    std::ifstream f(logPath);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

std::string uniqueName() {
  return base::sprintf("tslk%d-%d", getpid() % 100000, serial++);
}

bool nodeCanRun(std::string& why) {
  if (!wgtest::isRoot())
    why = "needs root";
  else if (!wgtest::haveTun())
    why = "needs /dev/net/tun";
  else if (!wgtest::haveProgram("wg"))
    why = "needs wg";
  return why.empty();
}

TEST(NodeControl, ListenPortInUseLeavesTheOldSocketsAndALaterSetBinds) {
  std::string why;
  if (!nodeCanRun(why)) GTEST_SKIP() << why;
  wgtest::Netns ns("p");
  Node node(ns, uniqueName(), 51840);
  ASSERT_TRUE(node.answers()) << node.log();
  ASSERT_EQ(udpBindErrno(ns.name(), 51840), EADDRINUSE);

  // Someone else holds 51841.
  int blocker = -1;
  wgtest::inNetns(ns.name(), [&] {
    blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(51841);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  EXPECT_EQ(request(node.sock, "set=1\nlisten_port=51841\n\n"), "errno=-98\n\n");
  int status = 0;
  std::string out = ns.exec("wg set " + node.ifName + " listen-port 51841", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
  // The mark set before the failing bind is taken back.
  EXPECT_EQ(request(node.sock, "set=1\nfwmark=5\nlisten_port=51841\n\n"), "errno=-98\n\n");
  EXPECT_EQ(ns.exec("ss -uHlne sport = :51840 2>/dev/null | grep -c fwmark"), "0\n");
  close(blocker);
  // Still on the old port, and still holding it.
  EXPECT_EQ(valueOf(node.get(), "fwmark"), "");
  EXPECT_EQ(valueOf(node.get(), "listen_port"), "51840");
  EXPECT_EQ(udpBindErrno(ns.name(), 51840), EADDRINUSE);

  // A later set moves as asked and lets the old port go.
  EXPECT_EQ(request(node.sock, "set=1\nlisten_port=51842\n\n"), "errno=0\n\n");
  EXPECT_EQ(valueOf(node.get(), "listen_port"), "51842");
  EXPECT_EQ(udpBindErrno(ns.name(), 51842), EADDRINUSE);
  EXPECT_EQ(udpBindErrno(ns.name(), 51840), 0);
  out = ns.exec(
      "wg set " + node.ifName + " listen-port 51843 && wg show " + node.ifName + " listen-port",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "51843\n");
}

TEST(NodeControl, ConcurrentSetsKeepEachOthersChangesAndAFailedSetChangesNothing) {
  std::string why;
  if (!nodeCanRun(why)) GTEST_SKIP() << why;
  wgtest::Netns ns("s");
  Node node(ns, uniqueName(), 51850);
  ASSERT_TRUE(node.answers()) << node.log();
  // Four clients each change a key of their own, at the same moment.
  for (int trial = 1; trial <= 200; trial++) {
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    std::string answers[4];
    for (int k = 0; k < 4; k++)
      clients.emplace_back([&, k] {
        int s = connectUnix(node.sock);
        std::string text = base::sprintf("set=1\ns%d=%d\n\n", k + 1, trial * 4 + k);
        ready++;
        while (ready < 4) std::this_thread::yield();
        send(s, text.data(), text.size(), MSG_NOSIGNAL);
        answers[k] = readAnswer(s);
        close(s);
      });
    for (auto& c : clients) c.join();
    std::string got = node.get();
    for (int k = 0; k < 4; k++) {
      ASSERT_EQ(answers[k], "errno=0\n\n") << "trial " << trial;
      ASSERT_EQ(valueOf(got, base::sprintf("s%d", k + 1)), std::to_string(trial * 4 + k))
          << "trial " << trial << "\n"
          << got;
    }
  }

  // All or nothing: a bad key at the end undoes the port, the mark and the padding before it.
  std::string before = node.get();
  Key peer = publicKey(generatePrivateKey());
  EXPECT_EQ(request(node.sock, "set=1\nlisten_port=51851\nfwmark=7\ns1=9\npublic_key=" +
                                   toHex(peer) + "\nbogus=1\n\n"),
            "errno=-22\n\n");
  EXPECT_EQ(node.get(), before);
  EXPECT_EQ(udpBindErrno(ns.name(), 51851), 0);
}

TEST(NodeControl, ASecondNodeOfTheSameNameIsRefusedAndEachRemovesOnlyItsOwnSocket) {
  std::string why;
  if (!nodeCanRun(why)) GTEST_SKIP() << why;
  wgtest::Netns ns1("x"), ns2("y");
  std::string name = uniqueName();
  std::string path = "/var/run/wireguard/" + name + ".sock";
  std::string aside = path + ".aside";
  int other = -1;
  // Whatever the test leaves at these paths goes, pass or fail.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (other >= 0) close(other);
    std::remove(path.c_str());
    std::remove(aside.c_str());
  }};
  {
    // A socket left behind by a node that died is taken over.
    mkdir("/var/run/wireguard", 0700);
    int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(stale);
  }
  Node first(ns1, name, 51860);
  ASSERT_TRUE(first.answers()) << first.log();
  struct stat st1 {};
  ASSERT_EQ(stat(path.c_str(), &st1), 0);

  Node second(ns2, name, 51860);
  auto code = second.child->waitExit(5s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(second.log().find("in use"), std::string::npos) << second.log();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, st1.st_ino);
  int status = 0;
  std::string out = ns1.exec("wg show " + name + " listen-port", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "51860\n");

  // The path now names a socket of someone else: the first node leaves it on exit.
  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
  other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  first.child->signal(SIGTERM);
  code = first.child->waitExit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << first.log();
  EXPECT_EQ(stat(path.c_str(), &st), 0);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TSL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TSL_SANITIZED 1
#endif
#ifdef TSL_SANITIZED
// A sanitizer's shadow and quarantine memory says nothing about the node's buffers.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

int64_t peakMemoryKb(int pid) {
  std::ifstream f(base::sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST(NodeControl, OversizedRequestsAreRefusedOnceWithBoundedMemory) {
  std::string why;
  if (!nodeCanRun(why)) GTEST_SKIP() << why;
  wgtest::Netns ns("m");
  Node node(ns, uniqueName(), 51870);
  ASSERT_TRUE(node.answers()) << node.log();
  int64_t peakBefore = peakMemoryKb(node.child->pid());
  ASSERT_GT(peakBefore, 0);

  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"one long line", "private_key=" + std::string(32 << 20, 'a') + "\n"},
      {"many short lines",
       [] {
         std::string s;
         for (int k = 0; k < 400000; k++) s += "replace_peers=true\n";
         return s;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int s = connectUnix(node.sock);
    ASSERT_GE(s, 0);
    std::string text = "set=1\n" + c.body + "\n";
    // The refusal comes while the request is still being sent; the rest is read and dropped.
    std::thread writer([&] { send(s, text.data(), text.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(readAnswer(s, 20s), "errno=-5\n\n");
    writer.join();
    // The connection still serves the next request.
    send(s, "get=1\n\n", 7, MSG_NOSIGNAL);
    EXPECT_NE(readAnswer(s).find("listen_port=51870\n"), std::string::npos);
    close(s);
  }
  // Request buffers are capped at a few MiB.
  if (kMeasureMemory) {
    EXPECT_LT(peakMemoryKb(node.child->pid()) - peakBefore, 16 << 10);
  }
  std::string log = node.log();
  size_t refusals = 0;
  for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1))
    refusals++;
  EXPECT_EQ(refusals, 2u) << log;
}

TEST(NodeControl, FwmarkMarksTheSockets) {
  std::string why;
  if (!nodeCanRun(why)) GTEST_SKIP() << why;
  wgtest::Netns ns("f");
  Node node(ns, uniqueName(), 51880);
  ASSERT_TRUE(node.answers()) << node.log();
  auto marks = [&] {
    return ns.exec("ss -uHlne sport = :51880 2>/dev/null | grep -o \"fwmark:0x[0-9a-f]*\"");
  };
  EXPECT_EQ(marks(), "");
  EXPECT_EQ(request(node.sock, "set=1\nfwmark=119\n\n"), "errno=0\n\n");
  EXPECT_EQ(valueOf(node.get(), "fwmark"), "119");
  EXPECT_EQ(marks(), "fwmark:0x77\nfwmark:0x77\n");

  int status = 0;
  std::string out = ns.exec(
      "wg set " + node.ifName + " fwmark 0x1234 && wg show " + node.ifName + " fwmark", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "0x1234\n");
  EXPECT_EQ(marks(), "fwmark:0x1234\nfwmark:0x1234\n");
  // Moving the port keeps the mark.
  EXPECT_EQ(request(node.sock, "set=1\nlisten_port=51881\n\n"), "errno=0\n\n");
  EXPECT_EQ(ns.exec("ss -uHlne sport = :51881 2>/dev/null | grep -c fwmark:0x1234"), "2\n");
  EXPECT_EQ(request(node.sock, "set=1\nfwmark=0\n\n"), "errno=0\n\n");
  EXPECT_EQ(valueOf(node.get(), "fwmark"), "");
  EXPECT_EQ(ns.exec("ss -uHlne sport = :51881 2>/dev/null | grep -c fwmark"), "0\n");
}

}  // namespace
}  // namespace wg
