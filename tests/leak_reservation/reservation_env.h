// A client namespace for the port 53 reservation, the test's own servers in
// it, NAT redirects that make them share a reserved port, and a check that
// every reserved endpoint is free again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/common/socket_dial.h"

namespace restest {

namespace tb = tessaline::testbed;

inline constexpr const char* kV4 = "127.0.0.2";
inline constexpr const char* kV6 = "::1";

class reservationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tb::topologySupported()) return;
    tb::TopologyOptions opts;
    opts.teredo = false;
    auto topo = tb::Topology::build(opts);
    if (topo.ok())
      topo_ = std::move(*topo).release();
    else
      buildError_ = new std::string(topo.error().message());
  }
  static void TearDownTestSuite() {
    if (topo_) (void)topo_->teardown();
    delete topo_;
    topo_ = nullptr;
    delete buildError_;
    buildError_ = nullptr;
  }
  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and iproute2 for namespaces";
    if (buildError_ && buildError_->find("mark namespace") != std::string::npos)
      GTEST_SKIP() << *buildError_;
    ASSERT_NE(topo_, nullptr) << (buildError_ ? *buildError_ : "");
    auto scope = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(scope.ok()) << scope.error().message();
    scope_ = std::move(*scope);
    ASSERT_FALSE(tessaline::startWinsock());
  }
  void TearDown() override { scope_.reset(); }

  static const std::string& netns() { return topo_->clientNamespace(); }

  // Empty when a new socket of each kind binds every reserved endpoint, as
  // the next reservation would; else the endpoints still held.
  static std::string heldEndpoints(int port = 53) {
    std::string held;
    for (const char* ip : {kV4, kV6}) {
      for (int type : {win::SOCK_DGRAM, win::SOCK_STREAM}) {
        auto addr = tessaline::socketAddressOf(ip, port);
        tessaline::socketHandle s = tessaline::openSocket(addr->family(), type);
        bool ok = s.ok() && win::bind(s.get(), addr->get(), addr->length) == 0 &&
                  (type == win::SOCK_DGRAM || win::listen(s.get(), 4) == 0);
        if (!ok) held += base::sprintf(" %s/%s", type == win::SOCK_DGRAM ? "udp" : "tcp", ip);
      }
    }
    return held;
  }

  static inline tb::Topology* topo_ = nullptr;
  static inline std::string* buildError_ = nullptr;
  std::unique_ptr<tb::NamespaceScope> scope_;
};

// A socket of the test's own on ip:port (0: any free port), made in the
// calling thread's namespace.
inline int ownSocket(const char* ip, int type, int port) {
  bool v6 = std::string(ip).find(':') != std::string::npos;
  int s = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (type == SOCK_STREAM && ::listen(s, 16) != 0)) {
    ::close(s);
    return -1;
  }
  return s;
}

inline int portOf(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A server of the test's own: silent (a listener that never accepts, or a
// datagram socket that never answers) or answering every query with two bytes.
class ownServer {
 public:
  ownServer(const char* ip, int type, bool answers, int port = 0)
      : fd_(ownSocket(ip, type, port)), type_(type) {
    if (fd_ >= 0 && answers) worker_ = std::jthread([this](std::stop_token st) { answer(st); });
  }
  ~ownServer() {
    worker_ = std::jthread();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return portOf(fd_); }

 private:
  void answer(std::stop_token st) {
    char buf[512];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (type_ == SOCK_DGRAM) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_, "ZT", 2, 0, reinterpret_cast<sockaddr*>(&from), len);
        continue;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ::send(c, "\0\x1d", 2, MSG_NOSIGNAL);
      conns_.push_back(c);
    }
    for (int c : conns_) ::close(c);
  }

  int fd_;
  int type_;
  std::vector<int> conns_;
  std::jthread worker_;
};

// A NAT rule of the namespace that sends what goes to the reserved port of
// ip to the test's own port; removed when it goes.
class natRedirect {
 public:
  natRedirect(std::string netns, const char* ip, const char* proto, int toPort)
      : netns_(std::move(netns)), ip_(ip), proto_(proto), to_(std::to_string(toPort)) {
    added_ = run("-A");
  }
  ~natRedirect() {
    if (added_) (void)run("-D");
  }
  bool ok() const { return added_; }

 private:
  bool run(const char* op) {
    const char* tool = ip_.find(':') != std::string::npos ? "ip6tables" : "iptables";
    auto r =
        tb::runCommand({"ip", "netns", "exec", netns_, tool, "-t", "nat", op, "OUTPUT", "-p",
                        proto_, "-d", ip_, "--dport", "53", "-j", "REDIRECT", "--to-ports", to_});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok();
  }
  std::string netns_, ip_, proto_, to_;
  bool added_ = false;
};

}  // namespace restest
