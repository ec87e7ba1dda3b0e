// tsl-world: the local world a newcomer's client runs in. A testbed
// topology with the simulated host in its client namespace, the account
// service on that namespace's loopback with one demo account, three nodes of
// different transports (AmneziaWG, Hysteria2, VLESS with REALITY in front of
// WireGuard) in the ISP namespace, and a TLS server on the internet host for
// the worker's probes.
//
//   tsl-world --state-dir DIR
//
// The client's environment (TESSALINE_WINSIM_DIR, APPDATA, USERPROFILE) is
// this process's: the demo account's device key is made there, so the nodes
// know it before the first sign-in. Prints the demo account and the lines
// "env NAME=value" the client needs, then "world ready"; tears everything
// down when stdin closes or on SIGINT or SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "base/format.h"
#include "platform/wg/crypto.h"
#include "testbed/account-service/account_service.h"
#include "testbed/account-service/test_ca.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/topology.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "tests/tunnel_native/awg_node.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"

namespace {

namespace fs = std::filesystem;
namespace tb = tessaline::testbed;

constexpr int kServicePort = 8443;
constexpr char kDemoName[] = "demo";
constexpr char kRealityUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tsl-world: %s\n", what.c_str());
  return 1;
}

// Twelve letters and digits from the system's random source.
std::string newPassword() {
  static const char letters[] = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  std::string out;
  for (unsigned char c : raw) out.push_back(letters[c % (sizeof letters - 1)]);
  return out;
}

struct world {
  std::unique_ptr<tb::Topology> topology;
  std::unique_ptr<tb::NamespaceScope> inClient;
  std::optional<tb::ChildProcess> probeTarget;
  std::unique_ptr<testbed::accountService> service;
  std::unique_ptr<tunneltest::awgNode> awg, wireguard;
  std::unique_ptr<hy2test::node> hysteria;
  std::unique_ptr<realitytest::nodeProcess> reality;
};

// The internet host's TLS server that the worker's readiness and health
// probes shake hands with through the tunnel.
base::Error startProbeTarget(world& w, const testbed::testCertificates& certs,
                             const fs::path& state) {
  const std::string cert = (state / "probe.pem").string(), key = (state / "probe.key").string();
  if (base::Error err = certs.writeLeafFiles(cert, key)) return err;
  tb::ChildSpec spec;
  spec.argv = {
      "openssl", "s_server", "-quiet", "-accept", tb::Topology::internetHostAddress() + ":443",
      "-cert",   cert,       "-key",   key,       "-www"};
  spec.netns = w.topology->internetNamespace();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  spec.stdoutFd = devnull;
  spec.stderrFd = devnull;
  auto child = tb::ChildProcess::start(spec);
  ::close(devnull);
  if (!child.ok()) return child.error();
  w.probeTarget.emplace(std::move(*child));
  return {};
}

tessaline::serverConfig amneziaWGServer(const tunneltest::awgNode& node, uint16_t port) {
  tessaline::serverConfig s;
  s.ServerName = "Рига";
  s.ServerID = "riga";
  s.Location = "Латвия";
  s.AmneziaWGEndpoint = tb::Topology::vpnNodeAddresses()[0] + ":" + std::to_string(port);
  s.AmneziaWGAddress = "10.67.0.2/24";
  s.AmneziaWGServerPublicKey = wg::toBase64(node.publicKey());
  s.AmneziaWGMTU = 1420;
  s.AllowedIPs = "0.0.0.0/0";
  s.DNS = tb::Topology::dnsServerAddress();
  tunneltest::setNodeObfuscation(s.AmneziaWG);
  return s;
}

tessaline::serverConfig hysteriaServer(const hy2test::node& node) {
  tessaline::serverConfig s;
  s.ServerName = "Вена";
  s.ServerID = "vienna";
  s.Location = "Австрия";
  s.HysteriaEndpoint = node.endpoint();
  s.HysteriaAuth = hy2test::kPassword;
  s.HysteriaServerName = "node.test";
  s.HysteriaCertificateSHA256 = node.digest();
  s.MTU = 1420;
  s.AllowedIPs = "0.0.0.0/0";
  s.DNS = tb::Topology::dnsServerAddress();
  return s;
}

tessaline::serverConfig realityServer(const realitytest::bridgedNodeOptions& o,
                                      const std::string& publicKey,
                                      const tunneltest::awgNode& wireguard) {
  tessaline::serverConfig s;
  s.ServerName = "Осло";
  s.ServerID = "oslo";
  s.Location = "Норвегия";
  s.RealityEndpoint = o.listen;
  s.RealityUUID = o.user;
  s.RealityPublicKey = publicKey;
  s.RealityShortID = o.shortId;
  s.RealityServerName = o.serverName;
  s.RealityBridgePort = o.bridgePort;
  s.WGServerPublicKey = wg::toBase64(wireguard.publicKey());
  s.WGAddress = "10.66.0.2/24";
  s.AllowedIPs = "0.0.0.0/0";
  s.MTU = 1420;
  s.DNS = tb::Topology::dnsServerAddress();
  return s;
}

base::Result<std::vector<tessaline::serverConfig>> startNodes(world& w, const wg::Key& device,
                                                              const fs::path& state) {
  const std::string isp = w.topology->ispNamespace();
  tunneltest::awgNodeOptions a;
  a.netns = isp;
  a.address = "10.67.0.1/24";
  a.listenPort = 51821;
  a.peerPublic = device;
  a.peerAllowed = "10.67.0.2/32";
  a.extra = tunneltest::kNodeObfuscation;
  auto awg = tunneltest::awgNode::start(a);
  if (!awg.ok()) return base::wrap("AmneziaWG node", awg.error());
  w.awg = std::move(*awg);

  auto hysteria = hy2test::node::start(*w.topology, {});
  if (!hysteria.ok()) return base::wrap("Hysteria2 node", hysteria.error());
  w.hysteria = std::move(*hysteria);

  tunneltest::awgNodeOptions g;
  g.netns = isp;
  g.peerPublic = device;
  auto wireguard = tunneltest::awgNode::start(g);
  if (!wireguard.ok()) return base::wrap("WireGuard node", wireguard.error());
  w.wireguard = std::move(*wireguard);
  realitytest::bridgedNodeOptions o;
  o.netns = isp;
  o.listen = tb::Topology::vpnNodeAddresses()[1] + ":8443";
  o.keyFile = (state / "reality.key").string();
  o.shortId = "0123abcd";
  o.serverName = "reality.test";
  o.user = kRealityUser;
  o.bridgePort = 7443;
  o.wireguard = "127.0.0.1:51820";
  auto reality = realitytest::startBridgedNode(o);
  if (!reality.ok()) return base::wrap("REALITY node", reality.error());
  w.reality = std::move(reality->process);
  return std::vector<tessaline::serverConfig>{amneziaWGServer(*w.awg, a.listenPort),
                                              hysteriaServer(*w.hysteria),
                                              realityServer(o, reality->publicKey, *w.wireguard)};
}

// The demo account's device key in the client's own profile, made now.
base::Result<wg::Key> demoDeviceKey() {
  auto identity =
      tessaline::loadOrCreateDeviceIdentity(tessaline::accountServiceEndpoint(), kDemoName);
  if (!identity.ok()) return identity.error();
  return wg::keyFromBase64(identity->publicKey);
}

int build(world& w, const fs::path& state) {
  tb::TopologyOptions options;
  options.hostDir = std::getenv("TESSALINE_WINSIM_DIR") ? std::getenv("TESSALINE_WINSIM_DIR") : "";
  if (options.hostDir.empty()) return fail("TESSALINE_WINSIM_DIR is not set");
  auto topo = tb::Topology::build(options);
  if (!topo) return fail(topo.error().message());
  w.topology = std::move(*topo);
  // The service listens on the client namespace's loopback.
  auto scope = tb::NamespaceScope::enter(w.topology->clientNamespace());
  if (!scope) return fail(scope.error().message());
  w.inClient = std::move(*scope);

  auto certs = testbed::makeTestCertificates("Tessaline local world", {"localhost", "probe.test"},
                                             {"127.0.0.1", "::1"});
  if (!certs.ok()) return fail(certs.error().message());
  const std::string ca = (state / "ca.pem").string();
  if (base::Error err = (*certs)->writeCAFile(ca)) return fail(err.message());
  if (base::Error err = startProbeTarget(w, **certs, state)) return fail(err.message());
  testbed::accountService::options so;
  so.port = kServicePort;
  so.certificates = *certs;
  auto service = testbed::accountService::start(so);
  if (!service.ok()) return fail(service.error().message());
  w.service = std::move(*service);

  ::setenv("TESSALINE_SERVICE_ENDPOINT", w.service->gateway().c_str(), 1);
  auto device = demoDeviceKey();
  if (!device.ok()) return fail("device key: " + device.error().message());
  auto servers = startNodes(w, *device, state);
  if (!servers.ok()) return fail(servers.error().message());

  testbed::accountFixture demo;
  demo.name = kDemoName;
  demo.password = newPassword();
  demo.subscriptionExpiresAt = "2099-01-31T00:00:00Z";
  demo.servers = *servers;
  demo.automaticServerOrder = {"riga", "vienna", "oslo"};
  w.service->addAccount(demo);

  std::printf("demo account: login %s password %s\n", demo.name.c_str(), demo.password.c_str());
  std::printf("client namespace: %s\n", w.topology->clientNamespace().c_str());
  std::printf("env TESSALINE_SERVICE_ENDPOINT=%s\n", w.service->gateway().c_str());
  std::printf("env TESSALINE_TRUSTED_ROOTS=%s\n", ca.c_str());
  std::printf("env TESSALINE_HEALTH_TARGETS=%s:443=probe.test\n",
              tb::Topology::internetHostAddress().c_str());
  std::printf("env TESSALINE_EXTERNAL_IP_SERVICES=%s\n",
              tb::Topology::externalIPServiceURL().c_str());
  std::printf("world ready\n");
  std::fflush(stdout);
  return 0;
}

void teardown(world& w) {
  w.reality.reset();
  w.wireguard.reset();
  w.hysteria.reset();
  w.awg.reset();
  if (w.service) w.service->stop();
  w.service.reset();
  if (w.probeTarget) w.probeTarget->stop();
  w.probeTarget.reset();
  w.inClient.reset();
  if (w.topology) {
    if (base::Error err = w.topology->teardown()) fail("teardown: " + err.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--state-dir") {
    std::fprintf(stderr, "usage: tsl-world --state-dir DIR\n");
    return 2;
  }
  if (!tb::topologySupported()) return fail("needs root and iproute2");
  const fs::path state = argv[2];
  // Without a restart, so a signal ends the wait on stdin.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  world w;
  int code = build(w, state);
  if (code == 0) {
    char buf[256];
    while (!stopRequested) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
    }
  }
  teardown(w);
  return code;
}
