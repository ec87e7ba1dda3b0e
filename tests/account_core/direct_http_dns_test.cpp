// The direct HTTP client on the simulated host: a name only the adapter's
// name server knows is found through the host's DNS client, never by
// libcurl's own resolver (which would ask /etc/resolv.conf's server, the
// client namespace's stub).
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/strings.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "api.curlres.test";

bool asked(const std::vector<testbed::DnsQueryLogEntry>& log, const std::string& source) {
  for (const auto& q : log) {
    std::string name = base::toLowerASCII(q.name);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == kName && (source.empty() || q.source == source)) return true;
  }
  return false;
}

// A plain HTTP server in the ISP namespace, stopped when the scope ends.
struct ispServer {
  httplib::Server http;
  std::thread serving;
  int port = 0;
  ~ispServer() {
    http.stop();
    if (serving.joinable()) serving.join();
  }
};

TEST(DirectHTTPResolve, NameKnownOnlyToTheAdaptersServer) {
  if (!testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  testbed::TopologyOptions options;
  options.teredo = false;
  auto built = testbed::Topology::build(options);
  ASSERT_TRUE(built) << built.error().message();
  testbed::Topology& topo = **built;
  const std::string serverAddress = testbed::Topology::dnsServerAddress();
  topo.dns().setRecord(kName, serverAddress);

  ispServer srv;
  srv.http.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  base::Error bound = topo.runOnThreadIn(topo.ispNamespace(), [&]() -> base::Error {
    srv.port = srv.http.bind_to_any_port(serverAddress);
    return srv.port > 0 ? base::Error() : base::newError("bind failed");
  });
  ASSERT_FALSE(bound) << bound.message();
  srv.serving = std::thread([&] { srv.http.listen_after_bind(); });

  std::string url = std::string("http://") + kName + ":" + std::to_string(srv.port) + "/ok";
  // On a thread of this process, not a forked child: the server's thread
  // runs already, and a fork now could copy a lock it holds.
  base::Error sent = topo.runOnThreadIn(topo.clientNamespace(), [url]() -> base::Error {
    httpTransportRequest req;
    req.url = url;
    auto got = directHTTPClient(10s).send(req);
    if (!got.ok()) return got.error();
    if (got->status != 200 || got->body != "ok")
      return base::errorf("status %d, body %q", got->status, got->body);
    return base::Error();
  });
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_TRUE(asked(topo.dns().queryLog(), topo.adapters().at(0).address4));
  EXPECT_FALSE(asked(topo.stub().queryLog(), ""));
  EXPECT_FALSE(topo.teardown());
}

}  // namespace
}  // namespace tessaline
