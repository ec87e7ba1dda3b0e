// The dialler's order of addresses and the address cache file, with the
// resolver and the connect replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <unistd.h>

#include "base/format.h"
#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class DNSCacheTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    std::filesystem::create_directories(appDir_);
    path_ = (appDir_ / "dns-cache.json").string();
    cache_ = openPersistentDNSCache(path_);
    cache_->lookup = [this](const base::ContextPtr&,
                            const std::string& host) -> base::Result<std::vector<std::string>> {
      lookedUp_.push_back(host);
      if (lookupErr_) return lookupErr_;
      return resolved_;
    };
    cache_->dial = [this](const base::ContextPtr&, const std::string&, const std::string& ip,
                          int port) -> base::Result<netConn> {
      dialled_.push_back(ip + "/" + std::to_string(port));
      if (refused_.count(ip)) return base::errorf("dial tcp %s: connection refused", ip);
      int fds[2];
      ::pipe(fds);
      ::close(fds[1]);
      return netConn(fds[0]);
    };
  }
  std::string path_;
  std::shared_ptr<persistentDNSCache> cache_;
  std::vector<std::string> resolved_;
  base::Error lookupErr_;
  std::set<std::string> refused_;
  std::vector<std::string> lookedUp_, dialled_;
};

TEST_F(DNSCacheTest, ResolutionOrder) {
  base::Error resolverDown = base::newError("lookup svc.test: server misbehaving");
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> cached;
    std::vector<std::string> resolved;
    bool resolverFails;
    std::set<std::string> refused;
    std::vector<std::string> wantDialled;
    std::string wantError;  // prefix; "" success; "=" the resolver's error itself
    std::vector<std::string> wantCachedAfter;
  } cases[] = {
      {"IP literal is dialled directly", "[::1]:8443", {}, {}, true, {}, {"::1/8443"}, "", {}},
      {"cached first",
       "svc.test:443",
       {"192.0.2.10"},
       {"192.0.2.20"},
       false,
       {},
       {"192.0.2.10/443"},
       "",
       {"192.0.2.10"}},
      {"cached refused, then resolver's",
       "svc.test:443",
       {"192.0.2.10"},
       {"192.0.2.10", "2001:db8::5"},
       false,
       {"192.0.2.10"},
       {"192.0.2.10/443", "2001:db8::5/443"},
       "",
       {"2001:db8::5"}},
      {"cached refused and resolver down",
       "svc.test:443",
       {"192.0.2.10"},
       {},
       true,
       {"192.0.2.10"},
       {"192.0.2.10/443"},
       "сохранённый адрес недоступен, DNS также не ответил: lookup svc.test: server misbehaving",
       {"192.0.2.10"}},
      {"no cache and resolver down", "svc.test:443", {}, {}, true, {}, {}, "=", {}},
      {"resolver repeats the refused cached address",
       "svc.test:443",
       {"192.0.2.10"},
       {"192.0.2.10"},
       false,
       {"192.0.2.10"},
       {"192.0.2.10/443"},
       "dial tcp 192.0.2.10: connection refused",
       {"192.0.2.10"}},
      {"port past 65535 is refused, not wrapped",
       "[::1]:65979",
       {},
       {},
       false,
       {},
       {},
       "dial tcp [::1]:65979: invalid port",
       {}},
      {"port that is no number", "svc.test:https", {}, {}, false, {}, {}, "dial tcp", {}},
      {"resolver gives nothing",
       "svc.test:443",
       {},
       {},
       false,
       {},
       {},
       "DNS не вернул пригодный IP-адрес",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_->forget("svc.test");
    for (const auto& a : c.cached) cache_->remember("svc.test", a);
    resolved_ = c.resolved;
    lookupErr_ = c.resolverFails ? resolverDown : base::Error();
    refused_ = c.refused;
    dialled_.clear();
    lookedUp_.clear();
    auto conn = cache_->DialContext(base::background(), "tcp", c.address);
    EXPECT_EQ(dialled_, c.wantDialled);
    if (c.wantError.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().message();
    } else if (c.wantError == "=") {
      EXPECT_EQ(conn.error(), resolverDown);
    } else {
      EXPECT_THAT(conn.error().message(), StartsWith(c.wantError));
    }
    if (c.address.front() == '[') {
      EXPECT_TRUE(lookedUp_.empty());
    }
    EXPECT_EQ(cache_->cached("svc.test"), c.wantCachedAfter);
  }
}

TEST_F(DNSCacheTest, AddressFamilyAndFile) {
  cache_->remember(" SVC.Test ", "not-an-ip");
  EXPECT_TRUE(cache_->cached("svc.test").empty());
  cache_->remember("svc.test", "0.0.0.0");
  EXPECT_TRUE(cache_->cached("svc.test").empty());
  cache_->remember(" SVC.Test ", "2001:DB8:0:0::7");
  EXPECT_THAT(cache_->cached("svc.test"), ElementsAre("2001:db8::7"));
  EXPECT_EQ(testing::readFile(path_), "{\n  \"svc.test\": [\n    \"2001:db8::7\"\n  ]\n}");

  // An IPv6 cached address on tcp4 counts as one failed attempt.
  resolved_ = {"192.0.2.1"};
  auto conn = cache_->DialContext(base::background(), "tcp4", "svc.test:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(dialled_, std::vector<std::string>{"192.0.2.1/443"});

  auto reopened = openPersistentDNSCache(path_);
  EXPECT_THAT(reopened->cached("svc.test"), ElementsAre("192.0.2.1"));
  for (const char* text : {"null", "{broken", "[1,2]"}) {
    testing::writeFile(path_, text);
    EXPECT_TRUE(openPersistentDNSCache(path_)->cached("svc.test").empty()) << text;
  }
}

TEST(GatewayTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const char* error;
  } cases[] = {
      {"https://vpn.example.org", "vpn.example.org:443", nullptr},
      {"HTTPS://vpn.example.org:8443/path?q", "vpn.example.org:8443", nullptr},
      {"vpn.example.org/api?x=1#f", "vpn.example.org:443", nullptr},
      {"  vpn.example.org:7000  ", "vpn.example.org:7000", nullptr},
      {"::1", "[::1]:443", nullptr},
      {"[::1]", "[::1]:443", nullptr},
      {"[::1]:9443", "[::1]:9443", nullptr},
      {"192.0.2.1", "192.0.2.1:443", nullptr},
      {"", nullptr, "укажите шлюз"},
      {"http://vpn.example.org", nullptr, "шлюз должен использовать HTTPS"},
      {"https://", nullptr, "некорректный адрес шлюза"},
      {"vpn.example.org:0", nullptr, "порт шлюза должен быть числом от 1 до 65535"},
      {"vpn.example.org:70000", nullptr, "порт шлюза должен быть числом от 1 до 65535"},
      {":443", nullptr, "в адресе шлюза отсутствует имя сервера"},
      {"vpn example.org", nullptr, "некорректный адрес шлюза"},
      {"a:b:c", nullptr, "некорректный порт шлюза"},
  };
  for (const Case& c : cases) {
    auto got = normalizeGateway(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace tessaline
