// The external-IP lookup against local HTTPS services, directly and through
// a SOCKS5 proxy of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"
#include "vpn/client/cmd/tessaline/account/external_ip.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// SOCKS5 without authentication; every CONNECT goes to 127.0.0.1:target.
// Remembers the destination names it was asked for.
class socksProxy {
 public:
  explicit socksProxy(int target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
      }
    });
  }
  ~socksProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  static bool readN(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    unsigned char b[262];
    if (!readN(c, b, 2) || b[0] != 5 || !readN(c, b + 2, b[1])) return (void)::close(c);
    (void)::write(c, "\x05\x00", 2);
    if (!readN(c, b, 4) || b[1] != 1) return (void)::close(c);
    std::string dest;
    if (b[3] == 3) {
      unsigned char n;
      if (!readN(c, &n, 1) || !readN(c, b, n)) return (void)::close(c);
      dest.assign(reinterpret_cast<char*>(b), n);
    } else {
      size_t n = b[3] == 1 ? 4 : 16;
      if (!readN(c, b, n)) return (void)::close(c);
      dest = "(address)";
    }
    unsigned char portBytes[2];
    if (!readN(c, portBytes, 2)) return (void)::close(c);
    {
      std::lock_guard lock(mu_);
      names_.push_back(dest);
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(up);
      return (void)::close(c);
    }
    (void)::write(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(p, 2, 5000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    ::close(up);
    ::close(c);
  }
  int target_, fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

class ExternalIPTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ca_ = std::make_unique<testing::testCA>(root_, "ip-root");
    ca_->issue("ipsvc", {"ipsvc.test", {"ipsvc.test"}, {"127.0.0.1"}});
    setTrustedRootsFile(ca_->caFile());
    server_ = std::make_unique<testing::tlsServer>(ca_->certFile("ipsvc"), ca_->keyFile("ipsvc"));
    auto answer = [](int status, std::string body) {
      return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
      };
    };
    auto& h = server_->http();
    h.Get("/v4", answer(200, " 192.0.2.7\n"));
    h.Get("/v6", answer(200, "2001:0db8:0000:0000:0000:0000:0000:0001"));
    h.Get("/busy", answer(503, "busy"));
    h.Get("/html", answer(200, "<html><body>hello</body></html>"));
    h.Get("/long", answer(200, std::string(250, ' ') + "192.0.2.9"));
    h.Get("/nul", answer(200, std::string("192.0.2.8\0<html>", 16)));
    h.Get("/third", [this](const httplib::Request&, httplib::Response& res) {
      thirdAsked_ = true;
      res.set_content("192.0.2.99", "text/plain");
    });
    server_->start();
  }
  std::string at(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::unique_ptr<testing::testCA> ca_;
  std::unique_ptr<testing::tlsServer> server_;
  std::atomic<bool> thirdAsked_{false};
};

TEST_F(ExternalIPTest, FirstUsableAnswerWins) {
  std::string down1 = "https://127.0.0.1:" + std::to_string(testing::closedPort()) + "/";
  std::string down2 = "https://127.0.0.1:" + std::to_string(testing::closedPort()) + "/ip";
  struct Case {
    const char* name;
    std::vector<std::string> services;
    std::string want;  // address, or the error's prefix
    bool ok;
  } cases[] = {
      {"second answers with blanks", {down1, at("/v4"), at("/third")}, "192.0.2.7", true},
      {"IPv6 in full form", {at("/v6")}, "2001:db8::1", true},
      {"HTML, then the next service", {at("/html"), at("/v4")}, "192.0.2.7", true},
      {"HTML only", {at("/html")}, at("/html") + " вернул не IP-адрес", false},
      {"503 then transport errors", {at("/busy"), down1, down2}, "Get \"" + down2 + "\": ", false},
      {"503 last", {down1, at("/busy")}, at("/busy") + ": HTTP 503", false},
      {"an address cut by a NUL byte", {at("/nul")}, at("/nul") + " вернул не IP-адрес", false},
      {"longer than 256 bytes", {at("/long")}, at("/long") + " вернул не IP-адрес", false},
      {"no services", {}, "сервисы проверки внешнего IP недоступны", false},
  };
  httpClient client = directHTTPClient(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetchExternalIPFromServices(client, c.services);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
    }
  }
  EXPECT_FALSE(thirdAsked_);
}

// A direct client hands libcurl every address its lookup gives, in order,
// and a failed lookup is the exchange's error with the resolver's cause.
TEST_F(ExternalIPTest, DirectClientDialsWhatItsLookupGives) {
  base::Error down = base::newError("lookup ipsvc.test: server misbehaving");
  std::string url = "https://ipsvc.test:" + std::to_string(server_->port()) + "/v4";
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    base::Error lookupErr;
    std::string wantError;  // prefix; empty: the answer comes
  } cases[] = {
      {"one address", {"127.0.0.1"}, {}, ""},
      // Nothing listens at 127.0.0.2: the second address is reached only
      // when the whole list went to libcurl.
      {"the first address refuses", {"127.0.0.2", "127.0.0.1"}, {}, ""},
      {"the resolver fails", {}, down, "Get \"" + url + "\": lookup ipsvc.test: server"},
      {"nothing usable",
       {"not-an-address", ""},
       {},
       "Get \"" + url + "\": lookup ipsvc.test: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    bool bounded = false;
    auto lookup = [&](const base::ContextPtr& ctx,
                      const std::string& host) -> base::Result<std::vector<std::string>> {
      asked.push_back(host);
      bounded = ctx != nullptr && ctx->deadline().has_value();
      if (c.lookupErr) return c.lookupErr;
      return c.addrs;
    };
    httpTransportRequest req;
    req.url = url;
    auto got = directHTTPClient(5s, lookup).send(req);
    EXPECT_EQ(asked, std::vector<std::string>{"ipsvc.test"});
    EXPECT_TRUE(bounded);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, " 192.0.2.7\n");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.wantError));
      if (c.lookupErr) {
        EXPECT_TRUE(base::is(got.error(), c.lookupErr));
      }
    }
  }
}

TEST_F(ExternalIPTest, ThroughSOCKSTheProxyResolvesTheName) {
  socksProxy proxy(server_->port());
  std::string service = "https://ipsvc.test:" + std::to_string(server_->port()) + "/v4";
  auto got = fetchExternalIPThroughSOCKSFrom(proxy.port(), {service});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "192.0.2.7");
  EXPECT_EQ(proxy.names(), std::vector<std::string>{"ipsvc.test"});

  auto noProxy = fetchExternalIPThroughSOCKSFrom(testing::closedPort(), {service});
  ASSERT_FALSE(noProxy.ok());
  EXPECT_THAT(noProxy.error().message(), StartsWith("Get \"" + service + "\": "));
}

}  // namespace
}  // namespace tessaline
