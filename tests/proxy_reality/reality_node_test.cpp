// The REALITY node in a testbed topology: our client and engine in the
// client namespace, the node on a VPN node address of the ISP, the fallback
// (openssl s_server with a test CA's certificate) and an echo on the
// internet host, and a UDP echo standing in for the WireGuard endpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/hex.h"
#include "platform/proxy/instance.h"
#include "platform/proxy/reality/reality_certificate.h"
#include "platform/proxy/reality/reality_layer.h"
#include "platform/proxy/tls13/crypto.h"
#include "platform/proxy/vless/header.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/topology.h"
#include "tests/proxy/peers.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/proxy_tls13/openssl_peer.h"

namespace realitytest {
namespace {

namespace px = tessaline::proxy;
namespace tb = tessaline::testbed;
namespace reality = tessaline::proxy::reality;
using nlohmann::json;
using bytes = std::vector<uint8_t>;

const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Never passed to a node's --user, so the node has to refuse it.
const char* kOtherUser = "0d2f6c1e-95a4-4b1f-9c43-3b7f2a9e1c55";
const char* kServerName = "reality.test";
const char* kShortId = "0123abcd";
// The node logs targets with the port in plain digits, and the expected log texts spell out 9000
// and 7300. Change those texts together with these constants.
constexpr uint16_t kEchoPort = 9000;
constexpr uint16_t kBridgePort = 7300;
// Used on loopback inside the ISP namespace, where both the node and the UDP echo run.
constexpr uint16_t kWireguardPort = 51820;

bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string nodeAddress() {
  return tb::Topology::vpnNodeAddresses()[0];
}

// A test CA and a leaf for the server name, as the real site's.
base::Error makeCa(const std::filesystem::path& d) {
  const std::string ca = (d / "ca.pem").string(), caKey = (d / "ca.key").string();
  const std::string csr = (d / "leaf.csr").string();
  // The order matters: the CA is created first, then the leaf's request, and the last command
  // signs that request with the CA key. Copying the extensions carries the subjectAltName from the
  // request into the leaf. The first command that fails ends the sequence.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-nodes", "-days", "2", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-subj", "/CN=Tessaline Test CA", "-keyout", caKey, "-out",
            ca},
           {"openssl", "req", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-subj", std::string("/CN=") + kServerName, "-addext",
            std::string("subjectAltName=DNS:") + kServerName, "-keyout", (d / "leaf.key").string(),
            "-out", csr},
           {"openssl", "x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", caKey,
            "-CAcreateserial", "-copy_extensions", "copy", "-out", (d / "leaf.pem").string()}}) {
    auto r = tb::runCommand(argv);
    if (!r) return r.error();
  }
  return {};
}

// Runs each test against a real node process. The namespaces, the fallback site, the echoes and
// the node's key are built once for the suite, while the node and the engine are started by each
// test. SetUp moves the test into the client namespace, so its connections cross the topology to
// reach the node.
class realityNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without support nothing is created and the static members stay empty. SetUp skips the tests,
    // and the teardown copes with the empty members.
    if (!tb::topologySupported()) return;
    char tmpl[] = "/tmp/reality-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Kept as text so that each test's SetUp can report it. An empty string means that the
    // preparation succeeded.
    setupError_ = prepare().message();
  }

  static base::Error prepare() {
    // The certificate files must exist before s_server starts, and the topology must stand before
    // any process can be placed in its namespaces.
    if (auto e = makeCa(dir_)) return e;
    tessaline::proxy::tls13::randomBytes(privateKey_);
    keyFile_ = (dir_ / "node.key").string();
    {
      // The file holds a private key, so only its owner may read it.
      int fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return base::newError("cannot write the key file");
      // The public key encoder serves for the private key too, as both are 32 raw bytes. The file
      // is one line of 43 characters and a newline.
      const std::string k = reality::encodePublicKey(privateKey_) + "\n";
      // A short write counts as a failure too, since the node would otherwise read a truncated
      // key.
      const bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
      ::close(fd);
      if (!ok) return base::newError("cannot write the key file");
    }
    tb::TopologyOptions opts;
    opts.teredo = false;
    opts.hostDir = (dir_ / "host").string();
    auto topo = tb::Topology::build(opts);
    if (!topo) return topo.error();
    topo_ = std::move(*topo);
    const std::string internet = tb::Topology::internetHostAddress();
    // The site that unauthenticated clients are relayed to. Start returns once s_server has
    // printed ACCEPT, so the tests do not race its listening socket.
    auto dest = nodeProcess::start(
        topo_->internetNamespace(),
        {"openssl", "s_server", "-tls1_3", "-www", "-accept", internet + ":443", "-cert",
         (dir_ / "leaf.pem").string(), "-key", (dir_ / "leaf.key").string()},
        "ACCEPT");
    if (!dest) return dest.error();
    dest_ = std::move(*dest);
    auto echo = tcpEcho::start(topo_->internetNamespace(), internet, kEchoPort);
    if (!echo) return echo.error();
    echo_ = std::move(*echo);
    auto wg = udpEcho::start(topo_->ispNamespace(), "127.0.0.1", kWireguardPort);
    if (!wg) return wg.error();
    wireguard_ = std::move(*wg);
    return {};
  }

  static void TearDownTestSuite() {
    // The processes and echoes live inside the namespaces, so they are stopped before the topology
    // is torn down. The directory goes last because it holds the files they were started with.
    wireguard_.reset();
    echo_.reset();
    dest_.reset();
    if (topo_) (void)topo_->teardown();
    topo_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!tb::topologySupported()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    // Entered for each test and left in TearDown, so that the sockets opened in between belong to
    // the client side.
    auto scope = tb::NamespaceScope::enter(topo_->clientNamespace());
    ASSERT_TRUE(scope) << scope.error().message();
    scope_ = std::move(*scope);
  }

  void TearDown() override {
    // The node is stopped before the thread leaves the client namespace.
    node_.reset();
    scope_.reset();
  }

  void startNode(const std::vector<std::string>& extra = {}) {
    // Each start takes a new port, 20443 and then 20444. A second start in one test needs this,
    // because the old node is only released when node_ is assigned, after the new one is already
    // listening.
    port_ = nextPort_++;
    std::vector<std::string> argv = {tessaline::testbed::builtFile(REALITY_NODE_PATH),
                                     "--listen",
                                     nodeAddress() + ":" + std::to_string(port_),
                                     "--private-key-file",
                                     keyFile_,
                                     "--short-id",
                                     kShortId,
                                     "--server-name",
                                     kServerName,
                                     "--user",
                                     std::string(kUser) + ",xtls-rprx-vision",
                                     "--dest",
                                     tb::Topology::internetHostAddress() + ":443",
                                     "--max-skew",
                                     "60",
                                     "--bridge-port",
                                     std::to_string(kBridgePort),
                                     "--wireguard",
                                     "127.0.0.1:" + std::to_string(kWireguardPort)};
    // Appended last, so a test can add flags to the common command line without repeating it.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Returns once the node reports that it is listening, so tests can connect straight away.
    auto n = nodeProcess::start(topo_->ispNamespace(), argv, "reality-node: listening");
    ASSERT_TRUE(n) << n.error().message();
    node_ = std::move(*n);
    const std::string pub = reality::encodePublicKey(*reality::publicKeyOf(privateKey_));
    // The node works out its public key from the key file. Seeing the same text here proves that
    // it read the key the clients will use.
    EXPECT_TRUE(node_->waitFor("reality-node: public key " + pub));
  }

  // Settings the node accepts. Tests spoil one field at a time, so a refusal can be traced to that
  // field. The clock is left at its default, which has to agree with the node's to within 60
  // seconds.
  reality::clientOptions options() const {
    reality::clientOptions o;
    o.serverName = kServerName;
    o.publicKey = *reality::publicKeyOf(privateKey_);
    o.shortId = *reality::parseShortId(kShortId);
    return o;
  }

  // Performs only the REALITY handshake, without the engine or VLESS. It uses port_, so
  // startNode() must have run.
  base::Result<std::unique_ptr<px::Stream>> handshake(const reality::clientOptions& o) const {
    const int fd = connectTo(nodeAddress(), port_);
    if (fd < 0) return base::newError("cannot connect to the node");
    return reality::clientHandshake(std::make_unique<tls13test::socketStream>(fd), o);
  }

  // The flow is passed on unchanged, so an empty string produces a client that requests no flow.
  json outbound(const char* user, const std::string& flow) const {
    // The additional braces around the vnext and users entries make arrays of one object. With one
    // pair fewer, the JSON library would read the key-value pairs as a plain object.
    return {{"tag", "reality-out"},
            {"protocol", "vless"},
            {"settings",
             {{"vnext",
               {{{"address", nodeAddress()},
                 {"port", port_},
                 {"users", {{{"id", user}, {"encryption", "none"}, {"flow", flow}}}}}}}}},
            {"streamSettings",
             {{"network", "tcp"},
              {"security", "reality"},
              {"realitySettings",
               {{"show", false},
                {"serverName", kServerName},
                {"fingerprint", "chrome"},
                {"publicKey", reality::encodePublicKey(*reality::publicKeyOf(privateKey_))},
                {"shortId", kShortId}}}}}};
  }

  std::unique_ptr<px::Instance> startEngine(const json& out) {
    // Registered before the document is parsed, because the document names the vless protocol and
    // the reality security layer.
    px::vless::registerOutbound();
    reality::registerRealityLayer();
    // A new port for each engine, so that tests starting several in a row do not depend on the
    // previous one having been released.
    socksPort_ = nextSocksPort_++;
    const json doc = {{"log", {{"loglevel", "warning"}}},
                      {"inbounds",
                       {{{"tag", "socks-in"},
                         {"listen", "127.0.0.1"},
                         {"port", socksPort_},
                         {"protocol", "socks"},
                         {"settings", {{"udp", false}}}}}},
                      {"outbounds", {out}}};
    auto inst = px::createFromJson(doc.dump());
    EXPECT_TRUE(inst) << inst.error().message();
    if (!inst) return nullptr;
    base::Error e = (*inst)->start();
    EXPECT_FALSE(e) << e.message();
    // Null on failure, after the reason has been recorded. Callers assert on the pointer before
    // using it.
    return e ? nullptr : std::move(*inst);
  }

  // A SOCKS connection through the engine to target; null when refused.
  std::unique_ptr<proxytest::Client> through(const std::string& ip, uint16_t port) {
    // Goes to the engine started last, as socksPort_ holds only the newest port.
    auto c = std::make_unique<proxytest::Client>(socksPort_);
    // Command 1 is a SOCKS CONNECT and reply 0 means that it was granted. The grant comes from the
    // local engine, so it does not yet prove that the node accepts the target.
    if (!c->connected() || proxytest::socksRequest(*c, 1, proxytest::ipv4Address(ip, port)) != 0)
      return nullptr;
    return c;
  }

  static inline std::filesystem::path dir_;
  static inline std::string setupError_;
  static inline std::string keyFile_;
  static inline reality::key32 privateKey_{};
  static inline std::unique_ptr<tb::Topology> topo_;
  static inline std::unique_ptr<nodeProcess> dest_;
  static inline std::unique_ptr<tcpEcho> echo_;
  static inline std::unique_ptr<udpEcho> wireguard_;
  // Static, so the numbers keep rising across tests as well as within one.
  static inline uint16_t nextPort_ = 20443;
  static inline uint16_t nextSocksPort_ = 11080;

  proxytest::Winsock winsock_;
  std::unique_ptr<tb::NamespaceScope> scope_;
  std::unique_ptr<nodeProcess> node_;
  uint16_t port_ = 0;
  uint16_t socksPort_ = 0;
};

TEST_F(realityNode, OurEngineReachesATargetThroughTheNode) {
  startNode();
  auto inst = startEngine(outbound(kUser, std::string(px::vless::kFlowVision)));
  ASSERT_TRUE(inst);
  auto c = through(tb::Topology::internetHostAddress(), kEchoPort);
  ASSERT_TRUE(c);
  // Padded first writes, then raw ones, each way.
  for (const std::string& m : {std::string("first"), std::string(20000, 'b'), std::string("end")}) {
    // Each message is echoed in full before the next is sent. The 20000-byte one is larger than
    // the 16384 bytes a TLS record may carry, so it has to cross in several records.
    c->send(text(m));
    EXPECT_EQ(c->recv(m.size()), text(m)) << m.size() << " bytes";
  }
  EXPECT_TRUE(node_->waitFor("authenticated"));
  // The node's log proves that the traffic went through it instead of reaching the echo directly.
  EXPECT_TRUE(node_->waitFor("target " + tb::Topology::internetHostAddress() + ":9000"));
  EXPECT_FALSE(inst->close());
}

TEST_F(realityNode, StrangersAreRelayedToTheDestAndFailAuthentication) {
  startNode();
  struct row {
    const char* name;
    // Applied to a fresh copy of the valid options, so one row's change cannot leak into the next.
    std::function<void(reality::clientOptions&)> change;
    const char* nodeSays;  // null: authenticated
  };
  // Each row after the first breaks one condition: the key, the short id, the time (3600 s off
  // where 60 are allowed) or the server name. The genuine row shows that the unmodified options do
  // pass.
  const row rows[] = {
      {"genuine", [](reality::clientOptions&) {}, nullptr},
      {"wrong public key",
       [](reality::clientOptions& o) { o.publicKey = *reality::publicKeyOf(reality::key32{9}); },
       "fallback: reality: the session id does not authenticate"},
      {"unknown short id",
       [](reality::clientOptions& o) {
         // The other bytes become zero. The session id is still sealed under the right key, so the
         // node can open it and rejects it only for the unknown id.
         o.shortId = {0xff, 0xee};
       },
       "fallback: the short id is not known"},
      {"clock past the skew",
       [](reality::clientOptions& o) { o.now = [] { return reality::systemUnixTime() - 3600; }; },
       "more than 60 s"},
      {"unlisted server name", [](reality::clientOptions& o) { o.serverName = "other.test"; },
       "fallback: server name \"other.test\" is not served"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = options();
    r.change(o);
    auto s = handshake(o);
    if (!r.nodeSays) {
      ASSERT_TRUE(s) << s.error().message();
      continue;
    }
    // The node relays such a client to the fallback site, whose CA-signed certificate was not made
    // under the auth key. The client therefore reports an authentication failure, whatever the
    // node's reason was.
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), reality::errAuthenticationFailed())) << s.error().message();
    EXPECT_EQ(s.error().message(), "REALITY authentication failed");
    // The reason for the refusal appears only in the node's log, which is how the rows are told
    // apart.
    EXPECT_TRUE(node_->waitFor(r.nodeSays));
  }
}

TEST_F(realityNode, VlessRefusesAWrongUserOrAMissingFlow) {
  startNode();
  struct row {
    const char* name;
    const char* user;
    std::string flow;
    const char* nodeSays;
  };
  // Both rows use valid REALITY settings, so the node authenticates the handshake and it is the
  // VLESS header inside that it refuses.
  const row rows[] = {
      {"unknown user", kOtherUser, std::string(px::vless::kFlowVision),
       "refused: vless: unknown user"},
      {"flow missing", kUser, "", "refused: vless: flow \"\" requested"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto inst = startEngine(outbound(r.user, r.flow));
    ASSERT_TRUE(inst);
    // The request goes out with the first data, so the refusal ends the stream.
    auto c = through(tb::Topology::internetHostAddress(), kEchoPort);
    // Succeeds even for a refused user, because the node has not yet seen the VLESS request.
    ASSERT_TRUE(c);
    c->send(text("hello"));
    // The refusal reaches the client only as the end of the stream. The reason is checked in the
    // node's log below.
    EXPECT_TRUE(c->ended());
    EXPECT_TRUE(node_->waitFor(r.nodeSays));
    EXPECT_FALSE(inst->close());
  }
  // The id works as a credential, so a refused one must not show up in any log line either.
  for (const auto& l : node_->lines()) EXPECT_EQ(l.find(kOtherUser), std::string::npos) << l;
}

TEST_F(realityNode, AProbeReceivesTheDestsCertificate) {
  startNode();
  tb::ChildSpec probe;
  probe.argv = {"openssl",
                "s_client",
                "-connect",
                nodeAddress() + ":" + std::to_string(port_),
                "-servername",
                kServerName,
                "-CAfile",
                (dir_ / "ca.pem").string(),
                "-verify_return_error",
                "-brief"};
  // captureCommand starts a child process, so the namespace is given explicitly.
  probe.netns = topo_->clientNamespace();
  // With an empty standard input s_client sees the end of input after the handshake and exits
  // instead of waiting for typing.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  probe.stdinFd = devnull;
  auto out = tb::captureCommand(probe);
  ::close(devnull);
  ASSERT_TRUE(out) << out.error().message();
  // Because of -verify_return_error a certificate that does not chain to the test CA makes the
  // command fail, so exit code 0 already means that the site's own certificate arrived.
  EXPECT_EQ(out->exitCode, 0) << out->output;
  EXPECT_NE(out->output.find("Verification: OK"), std::string::npos) << out->output;
  EXPECT_NE(out->output.find(std::string("CN = ") + kServerName), std::string::npos) << out->output;
  // Confirms that the node relayed the probe and did not answer it as an authenticated client.
  EXPECT_TRUE(node_->waitFor("fallback: "));
}

TEST_F(realityNode, AHelloBuiltByAnIndependentScriptIsAuthenticated) {
  startNode();
  const std::string pub = reality::encodePublicKey(*reality::publicKeyOf(privateKey_));
  // The script gets the current time, as the node rejects a hello that is more than 60 seconds
  // off.
  auto record =
      tb::captureCommand({{"python3", tessaline::testbed::sourceFile(REALITY_HELLO_SCRIPT), "hello",
                           pub, kServerName, std::to_string(reality::systemUnixTime()), kShortId}});
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_EQ(record->exitCode, 0) << record->output;
  // Only the first output line is decoded, since hex decoding would trip over the newline.
  auto raw = base::hexDecode(record->output.substr(0, record->output.find('\n')));
  ASSERT_TRUE(raw) << record->output;
  const int fd = connectTo(nodeAddress(), port_);
  ASSERT_GE(fd, 0);
  // Nothing but the hello is sent and no reply is read, so the node must reach its verdict from
  // this one record.
  ASSERT_EQ(::send(fd, raw->data(), raw->size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw->size()));
  EXPECT_TRUE(node_->waitFor("authenticated"));
  ::close(fd);
}

// The bridge's frames: a 2-byte length, then the datagram.
bytes frame(const bytes& datagram) {
  // The length is big-endian and does not count its own two bytes: a 1400-byte datagram gets the
  // prefix 0x05 0x78, an empty one 0x00 0x00. Two bytes allow at most 65535, far above what the
  // tests send.
  bytes f(2 + datagram.size());
  f[0] = static_cast<uint8_t>(datagram.size() >> 8);
  f[1] = static_cast<uint8_t>(datagram.size());
  std::copy(datagram.begin(), datagram.end(), f.begin() + 2);
  return f;
}

TEST_F(realityNode, TheBridgeCarriesFramesAsDatagrams) {
  startNode();
  auto inst = startEngine(outbound(kUser, std::string(px::vless::kFlowVision)));
  ASSERT_TRUE(inst);
  auto c = through("127.0.0.1", kBridgePort);
  ASSERT_TRUE(c);
  // The empty datagram comes first, to show that a zero length is carried as a frame and does not
  // end the stream.
  for (const bytes& d : {bytes{}, text("ping"), bytes(1400, 0x5a)}) {
    SCOPED_TRACE(d.size());
    c->send(frame(d));
    // The UDP echo returns the datagram alone, so the prefix on the way back was written by the
    // bridge. The two extra bytes in the count are that prefix.
    EXPECT_EQ(c->recv(d.size() + 2), frame(d));
  }
  EXPECT_TRUE(node_->waitFor("bridge: connected"));
  EXPECT_FALSE(inst->close());
}

TEST_F(realityNode, LoopbackTargetsAndARefusedBridgeEndTheStream) {
  struct row {
    const char* name;
    std::vector<std::string> flags;
    uint16_t port;
    const char* nodeSays;
  };
  // The first row asks for a loopback port that the node must not open at all. The second uses the
  // permitted port while the node is told to refuse the bridge, so there the connection to it
  // fails.
  const row rows[] = {
      {"another loopback port",
       {},
       22,
       "refused: target 127.0.0.1:22 is a loopback port other than the bridge's"},
      {"bridge refused", {"--refuse-bridge"}, kBridgePort, "target unreachable: 127.0.0.1:7300"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs its own flags, so the node is replaced by a new one on a new port. The engine
    // must be started afterwards, because outbound() copies port_ into its configuration.
    startNode(r.flags);
    auto inst = startEngine(outbound(kUser, std::string(px::vless::kFlowVision)));
    ASSERT_TRUE(inst);
    auto c = through("127.0.0.1", r.port);
    ASSERT_TRUE(c);
    // The target travels with the first data, so something has to be sent before the node can
    // refuse it.
    c->send(frame(text("ping")));
    EXPECT_TRUE(c->ended());
    EXPECT_TRUE(node_->waitFor(r.nodeSays));
    EXPECT_FALSE(inst->close());
  }
}

TEST_F(realityNode, CloseAfterCutsTheConnection) {
  startNode({"--close-after", "1000"});
  auto inst = startEngine(outbound(kUser, std::string(px::vless::kFlowVision)));
  ASSERT_TRUE(inst);
  auto c = through(tb::Topology::internetHostAddress(), kEchoPort);
  ASSERT_TRUE(c);
  // Four times the limit, so the echo cannot complete before the node cuts the connection.
  c->send(bytes(4000, 'x'));
  const bytes got = c->recv(4000);
  // An upper bound only: the cut may come before all of the allowed bytes have been delivered.
  EXPECT_LE(got.size(), 1000u);
  EXPECT_TRUE(c->ended());
  EXPECT_FALSE(inst->close());
}

TEST_F(realityNode, AStoppedNodeHoldsTheHandshakeUntilTheDeadline) {
  startNode();
  // The layer is called directly, without an engine, so the test can pass its own context and see
  // the exact error.
  auto layer = reality::realityLayer();
  px::vless::RealitySettings settings;
  settings.serverName = kServerName;
  settings.fingerprint = "chrome";
  settings.publicKey = *reality::publicKeyOf(privateKey_);
  // The same bytes as kShortId, written out.
  settings.shortId = {0x01, 0x23, 0xab, 0xcd};
  // Opens a new connection with its own 500 ms deadline, so the first attempt's expired context
  // cannot affect the second.
  auto attempt = [&] {
    const int fd = connectTo(nodeAddress(), port_);
    EXPECT_GE(fd, 0);
    auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::milliseconds(500));
    auto r = layer(std::make_unique<tls13test::socketStream>(fd), settings, ctx);
    cancel();
    return r;
  };
  node_->signal(SIGUSR1);
  // Signals are handled asynchronously. Waiting for the log line makes sure the node has really
  // stopped answering before the attempt begins.
  ASSERT_TRUE(node_->waitFor("stopped answering"));
  auto held = attempt();
  ASSERT_FALSE(held);
  // The connection itself was opened, so only the handshake is held. The error has to be the
  // deadline and not an authentication failure, as the server has proved nothing either way.
  EXPECT_TRUE(base::is(held.error(), base::errDeadlineExceeded())) << held.error().message();
  node_->signal(SIGUSR2);
  ASSERT_TRUE(node_->waitFor("answering again"));
  // The same node and settings now succeed, which shows that the first failure came from the pause
  // alone.
  auto answered = attempt();
  EXPECT_TRUE(answered) << answered.error().message();
}

}  // namespace
}  // namespace realitytest
