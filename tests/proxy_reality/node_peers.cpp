/*
 * Runs the far ends that proxy tests talk to: a child process whose output is collected line by
 * line, and TCP and UDP echo servers bound inside a network namespace. Each of these objects owns
 * its descriptors and background threads, and its destructor first makes the blocking calls
 * return, then joins, then closes. The bridge helpers build on the child process: they write a
 * fresh private key, start the node with it, wait for its ready line and return the settings a
 * client needs to reach it.
 */
#include "tests/proxy_reality/node_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/proxy/reality/reality_auth.h"
#include "platform/proxy/tls13/crypto.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/topology.h"

namespace realitytest {
namespace {

using namespace std::chrono_literals;
namespace tb = tessaline::testbed;

sockaddr_in v4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A socket of the given type bound in netns.
base::Result<int> boundIn(const std::string& netns, int type, const std::string& address,
                          uint16_t port) {
  // A socket stays in the namespace it was created in, so the threads that later accept or receive
  // on it need not enter netns.
  auto scope = tb::NamespaceScope::enter(netns);
  if (!scope) return scope.error();
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = v4(address, port);
  // One check covers a failed socket, bind or listen; listen applies to stream sockets alone. On
  // success the caller owns the descriptor.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(s, 16) != 0)) {
    if (s >= 0) ::close(s);
    return base::errorf("cannot bind %s:%d in %s", address, port, netns);
  }
  return s;
}

}  // namespace

base::Result<std::unique_ptr<nodeProcess>> nodeProcess::start(const std::string& netns,
                                                              std::vector<std::string> argv,
                                                              const std::string& ready) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::newError("pipe");
  tb::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.netns = netns;
  // Both streams share one pipe, so lines() shows errors among the ordinary output.
  spec.stdoutFd = fds[1];
  spec.stderrFd = fds[1];
  // The parent's write end is closed right after this, whether or not the start succeeded; while
  // it stayed open the reader would never see end of file.
  auto child = tb::ChildProcess::start(spec);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return child.error();
  }
  std::unique_ptr<nodeProcess> n(new nodeProcess());
  // The child is handed over before the wait below, so an early return destroys n, and its
  // destructor stops the child and joins the reader.
  n->child_.emplace(std::move(*child));
  n->out_ = fds[0];
  // The raw pointer stays valid when the unique_ptr is moved, since the object itself does not
  // move, and the destructor joins this thread before the members go.
  n->reader_ = std::thread([p = n.get()] {
    std::string pending;
    char buf[1024];
    for (;;) {
      ssize_t got = ::read(p->out_, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      std::lock_guard lock(p->mu_);
      // A read can end in mid-line: "ab\ncd\nef" yields the lines "ab" and "cd", and "ef" waits in
      // pending for the next read.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        p->lines_.push_back(pending.substr(0, nl));
      p->changed_.notify_all();
    }
    std::lock_guard lock(p->mu_);
    if (!pending.empty()) p->lines_.push_back(pending);
    // Lets waitFor give up as soon as the output ends instead of sitting out its time limit.
    p->ended_ = true;
    p->changed_.notify_all();
  });
  if (!n->waitFor(ready)) {
    std::string all;
    for (const auto& l : n->lines()) all += l + "\n";
    return base::errorf("%s did not start:\n%s", spec.argv[0], all);
  }
  return n;
}

// The order matters: stopping the child ends the output, which lets the reader finish, and the
// pipe is closed only when no thread reads it.
nodeProcess::~nodeProcess() {
  if (child_) child_->stop();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> nodeProcess::waitFor(const std::string& text) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The whole history is searched on each wake-up, so a line that came before the call counts too,
  // and of several matches the latest is returned. The search runs before ended_ is looked at, so
  // a match in the last output is still found.
  changed_.wait_for(lock, 10s, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) found = l;
    return found.has_value() || ended_;
  });
  return found;
}

std::vector<std::string> nodeProcess::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void nodeProcess::signal(int sig) {
  if (child_) child_->signal(sig);
}

base::Result<std::unique_ptr<tcpEcho>> tcpEcho::start(const std::string& netns,
                                                      const std::string& address, uint16_t port) {
  auto s = boundIn(netns, SOCK_STREAM, address, port);
  if (!s) return s.error();
  std::unique_ptr<tcpEcho> e(new tcpEcho());
  e->listener_ = *s;
  e->acceptor_ = std::thread([p = e.get()] {
    for (;;) {
      int c = ::accept4(p->listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(p->mu_);
      p->conns_.push_back(c);
      p->threads_.emplace_back([c] {
        char buf[16384];
        // A failed or partial send ends the echo. The write side is then shut down so the peer
        // sees end of stream, while the descriptor stays open until the destructor.
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        ::shutdown(c, SHUT_WR);
      });
    }
  });
  return e;
}

tcpEcho::~tcpEcho() {
  ::shutdown(listener_, SHUT_RDWR);
  // With the acceptor gone nothing adds to conns_ or threads_ any more, so the lines below read
  // them without the lock.
  acceptor_.join();
  for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  // Closed only after the joins; otherwise a descriptor number could be reused while an echo
  // thread still works with it.
  for (int c : conns_) ::close(c);
  ::close(listener_);
}

base::Result<std::unique_ptr<udpEcho>> udpEcho::start(const std::string& netns,
                                                      const std::string& address, uint16_t port) {
  auto s = boundIn(netns, SOCK_DGRAM, address, port);
  if (!s) return s.error();
  std::unique_ptr<udpEcho> e(new udpEcho());
  e->socket_ = *s;
  e->thread_ = std::thread([fd = *s] {
    char buf[65536];
    for (;;) {
      sockaddr_storage from{};
      // recvfrom overwrites len with the size of the sender's address, so it is set anew for each
      // datagram.
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      // A shut down socket reads 0 from an empty source address.
      if (n == 0 && len == 0) return;
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  return e;
}

udpEcho::~udpEcho() {
  ::shutdown(socket_, SHUT_RDWR);
  thread_.join();
  ::close(socket_);
}

// Blocks until the connection is made or fails; the caller closes the returned descriptor.
int connectTo(const std::string& address, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = v4(address, port);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

base::Result<bridgedNode> startBridgedNode(const bridgedNodeOptions& o) {
  namespace reality = tessaline::proxy::reality;
  reality::key32 key{};
  tessaline::proxy::tls13::randomBytes(key);
  int fd = ::open(o.keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::errorf("open %s", o.keyFile);
  // The same text encoding serves the private key here and the public key returned below.
  const std::string k = reality::encodePublicKey(key) + "\n";
  bool written = ::write(fd, k.data(), k.size()) == ssize_t(k.size());
  ::close(fd);
  if (!written) return base::errorf("write %s", o.keyFile);
  // Derived from the key just written, so the value given to clients matches the node's.
  auto pub = reality::publicKeyOf(key);
  if (!pub.ok()) return pub.error();
  // The flow suffix is joined to the user here, so o.user stays the bare id that
  // startRoadBridgedNode passes on to the client.
  std::vector<std::string> argv{tessaline::testbed::builtFile(REALITY_NODE_PATH),
                                "--listen",
                                o.listen,
                                "--private-key-file",
                                o.keyFile,
                                "--short-id",
                                o.shortId,
                                "--server-name",
                                o.serverName,
                                "--user",
                                o.user + ",xtls-rprx-vision",
                                "--dest",
                                tb::Topology::internetHostAddress() + ":443",
                                "--bridge-port",
                                std::to_string(o.bridgePort),
                                "--wireguard",
                                o.wireguard};
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  auto n = nodeProcess::start(o.netns, argv, "reality-node: listening");
  if (!n.ok()) return n.error();
  return bridgedNode{std::move(*n), reality::encodePublicKey(*pub)};
}

base::Result<roadBridgedNode> startRoadBridgedNode(const std::string& netns,
                                                   const std::string& listen,
                                                   const std::string& keyFile) {
  bridgedNodeOptions o;
  o.netns = netns;
  o.listen = listen;
  o.keyFile = keyFile;
  o.shortId = "0123abcd";
  o.serverName = "reality.test";
  o.user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  o.bridgePort = 7443;
  o.wireguard = "127.0.0.1:51820";
  auto n = startBridgedNode(o);
  if (!n.ok()) return n.error();
  roadBridgedNode out;
  out.process = std::move(n->process);
  // Filled from the options the node was started with, so both sides agree on each setting.
  out.server.RealityEndpoint = o.listen;
  out.server.RealityUUID = o.user;
  out.server.RealityPublicKey = n->publicKey;
  out.server.RealityShortID = o.shortId;
  out.server.RealityServerName = o.serverName;
  out.server.RealityBridgePort = o.bridgePort;
  return out;
}

}  // namespace realitytest
