// A topology with a wired and a wireless adapter, this thread in its client
// namespace, Winsock started, DNS servers of the test's own in the ISP
// namespace, and a clock the test moves.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/dns_message.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/netioapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/windns.h"
#include "platform/win/winsock2.h"
#include "platform/win/ws2tcpip.h"
#include "platform/winsim/dns_client.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/topology.h"

namespace dnstest {

using winsim::dns::Clock;
using namespace std::chrono_literals;

// Every real wait of a test is bounded by this.
inline constexpr auto kLimit = 20s;

// Time stands still until the test moves it; with autoAdvance every wait
// jumps to its deadline at once.
class FakeTimer final : public winsim::dns::Timer {
 public:
  explicit FakeTimer(bool autoAdvance) : autoAdvance_(autoAdvance) {}

  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  int wait(std::span<pollfd> fds, Clock::time_point deadline) override {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      std::lock_guard lock(mu_);
      wakers_.insert(wake);
    }
    int r = waitWith(fds, deadline, wake);
    {
      std::lock_guard lock(mu_);
      wakers_.erase(wake);
    }
    ::close(wake);
    return r;
  }

  void advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    uint64_t one = 1;
    for (int fd : wakers_) (void)!::write(fd, &one, sizeof one);
  }

 private:
  int waitWith(std::span<pollfd> fds, Clock::time_point deadline, int wake) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (now_ >= deadline) return 0;
        if (autoAdvance_) {
          now_ = deadline;
          return 0;
        }
      }
      std::vector<pollfd> all(fds.begin(), fds.end());
      all.push_back({wake, POLLIN, 0});
      int r = ::poll(all.data(), all.size(),
                     static_cast<int>(std::chrono::milliseconds(kLimit).count()));
      if (r <= 0) return -1;  // nothing within the limit: the test fails
      for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
      int others = r - (all.back().revents ? 1 : 0);
      if (others > 0) return others;
      uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
  }

  std::mutex mu_;
  Clock::time_point now_{};
  std::set<int> wakers_;
  bool autoAdvance_;
};

// An overlapped GetAddrInfoExW whose completion the test waits for.
class PendingLookup {
 public:
  PendingLookup(const std::u16string& name, int family, win::timeval* timeout = nullptr) {
    win::ADDRINFOEXW hints{};
    hints.ai_family = family;
    started_ = win::GetAddrInfoExW(reinterpret_cast<const win::WCHAR*>(name.c_str()), nullptr,
                                   win::NS_DNS, nullptr, &hints, &result_, timeout,
                                   &call_.overlapped, &PendingLookup::done, &handle_);
  }
  ~PendingLookup() {
    if (started_ == static_cast<int>(win::WSA_IO_PENDING)) finished_.wait_for(kLimit);
    if (result_) win::FreeAddrInfoExW(result_);
  }
  int started() const { return started_; }
  win::HANDLE* handle() { return &handle_; }
  // The completion's code, or -1 when none came within the limit.
  int wait() {
    if (finished_.wait_for(kLimit) != std::future_status::ready) return -1;
    return static_cast<int>(finished_.get());
  }
  win::PADDRINFOEXW result() const { return result_; }
  int overlappedResult() { return win::GetAddrInfoExOverlappedResult(&call_.overlapped); }

 private:
  // The routine finds its lookup from the overlapped record it was given.
  struct Call {
    win::OVERLAPPED overlapped{};
    PendingLookup* self = nullptr;
  };
  static void done(win::DWORD error, win::DWORD, win::LPOVERLAPPED o) {
    reinterpret_cast<Call*>(o)->self->promise_.set_value(error);
  }
  Call call_{{}, this};
  win::PADDRINFOEXW result_ = nullptr;
  win::HANDLE handle_ = nullptr;
  std::promise<win::DWORD> promise_;
  std::shared_future<win::DWORD> finished_ = promise_.get_future().share();
  int started_ = 0;
};

inline std::string text(const win::SOCKADDR* sa) {
  win::SOCKADDR_INET in{};
  std::memcpy(
      &in, sa,
      sa->sa_family == win::AF_INET_WINDOWS ? sizeof(win::SOCKADDR_IN) : sizeof(win::SOCKADDR_IN6));
  winsim::net::IpAddr a;
  return winsim::net::fromSockaddr(in, a) ? a.str() : "";
}

template <class Info>
std::vector<std::string> addresses(const Info* info) {
  std::vector<std::string> out;
  for (; info; info = info->ai_next) out.push_back(text(info->ai_addr));
  return out;
}

// A server's log without the marker queries of DnsClientTest::settled.
inline std::vector<tessaline::testbed::DnsQueryLogEntry> lookups(
    const tessaline::testbed::DnsServer& s) {
  std::vector<tessaline::testbed::DnsQueryLogEntry> out;
  for (auto& e : s.queryLog())
    if (e.name.rfind("settle-", 0) != 0) out.push_back(e);
  return out;
}

// Waits until the server logged n queries besides markers.
inline bool waitForLookups(const tessaline::testbed::DnsServer& s, size_t n) {
  for (size_t seen = s.queries();; ++seen) {
    if (lookups(s).size() >= n) return true;
    if (!s.waitForQueries(seen + 1, kLimit)) return false;
  }
}

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
    tessaline::testbed::TopologyOptions o;
    o.variant = tessaline::testbed::Variant::wifiPlusEthernet;
    o.teredo = false;
    auto t = tessaline::testbed::Topology::build(o);
    ASSERT_TRUE(t) << t.error().message();
    topo = std::move(*t);
    auto s = tessaline::testbed::NamespaceScope::enter(topo->clientNamespace());
    ASSERT_TRUE(s) << s.error().message();
    scope = std::move(*s);
    win::WSADATA data{};
    ASSERT_EQ(win::WSAStartup(0x0202, &data), 0);
    winsock = true;
  }

  void TearDown() override {
    winsim::dns::setTimerForTesting(nullptr);
    if (winsock) win::WSACleanup();
    servers.clear();
    scope.reset();
    if (topo) {
      EXPECT_FALSE(topo->teardown());
    }
  }

  const tessaline::testbed::PhysicalAdapter& eth() { return topo->adapters().at(0); }
  const tessaline::testbed::PhysicalAdapter& wifi() { return topo->adapters().at(1); }

  // A server of the test's own at address, on the ISP's loopback (or, for
  // a loopback address, in the client namespace).
  tessaline::testbed::DnsServer& server(const std::string& address) {
    bool local = address.rfind("127.", 0) == 0;
    if (!local) {
      auto r = tessaline::testbed::runCommand(
          {"ip", "-n", topo->ispNamespace(), "addr", "add", address + "/32", "dev", "lo"});
      EXPECT_TRUE(r) << r.error().message();
    }
    auto s = tessaline::testbed::DnsServer::start(
        local ? topo->clientNamespace() : topo->ispNamespace(), address);
    EXPECT_TRUE(s) << s.error().message();
    servers.push_back(std::move(*s));
    return *servers.back();
  }

  // The adapter's static name servers of the family.
  void setServers(const tessaline::testbed::PhysicalAdapter& a, const std::u16string& list,
                  bool v6 = false) {
    win::GUID guid{};
    ASSERT_TRUE(winsim::net::parseGuid(a.guid, guid));
    std::u16string servers = list;
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER | (v6 ? win::DNS_SETTING_IPV6 : 0);
    s.NameServer = servers.data();
    ASSERT_EQ(win::SetInterfaceDnsSettings(guid, &s), win::ERROR_SUCCESS);
  }

  // The server's log of the lookups' queries, once every query sent before
  // the call has been read: a marker query sent after them over the same
  // path comes after them in the log.
  std::vector<tessaline::testbed::DnsQueryLogEntry> settled(tessaline::testbed::DnsServer& s,
                                                            const std::string& address) {
    std::string marker = "settle-" + std::to_string(++markers) + ".test";
    auto q = base::dns::buildQuery(1, marker, base::dns::kTypeA);
    EXPECT_TRUE(q);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    EXPECT_EQ(::sendto(fd, q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(q->size()));
    ::close(fd);
    for (size_t n = 1;; ++n) {
      if (!s.waitForQueries(n, kLimit)) {
        ADD_FAILURE() << "marker query not seen by " << address;
        return lookups(s);
      }
      if (s.queryLog().at(n - 1).name == marker) return lookups(s);
    }
  }

  std::shared_ptr<FakeTimer> fakeClock(bool autoAdvance) {
    auto t = std::make_shared<FakeTimer>(autoAdvance);
    winsim::dns::setTimerForTesting(t);
    return t;
  }

  // getaddrinfo's code and addresses.
  std::pair<int, std::vector<std::string>> lookup(const char* name, int family = 0) {
    win::ADDRINFOA hints{};
    hints.ai_family = family;
    win::PADDRINFOA res = nullptr;
    int rc = win::getaddrinfo(name, nullptr, &hints, &res);
    auto out = addresses(res);
    if (res) win::freeaddrinfo(res);
    return {rc, out};
  }

  std::unique_ptr<tessaline::testbed::Topology> topo;
  std::unique_ptr<tessaline::testbed::NamespaceScope> scope;
  std::vector<std::unique_ptr<tessaline::testbed::DnsServer>> servers;
  bool winsock = false;
  int markers = 0;
};

}  // namespace dnstest
