/*
 * Runs a WireGuard-style node as a child process in a chosen network namespace, and separately
 * asks a TCP service for one line of text. Starting a node writes a temporary key=value
 * configuration, spawns the binary with its stdout on a pipe and blocks in readUntil until the
 * listening message shows up. The returned object owns the child and the paths made for it, and
 * the destructor goes through stop() to release them. The TCP ask shares no state with the node
 * and opens and closes its own socket.
 */
#include "tests/tunnel_native/awg_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/format.h"
#include "testbed/topology/build_tree.h"

namespace tunneltest {
namespace {

// Tells apart nodes started by one process; the pid in the names tells processes apart.
std::atomic<int> serial{0};

}  // namespace

bool readUntil(int fd, const std::string& text, std::chrono::milliseconds limit,
               std::string& seen) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Whole milliseconds only, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll returns to the top, where the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    // The text may arrive split over several reads, so the search runs over everything gathered,
    // not over the last chunk.
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

base::Result<std::unique_ptr<awgNode>> awgNode::start(const awgNodeOptions& o) {
  std::unique_ptr<awgNode> node(new awgNode());
  int n = serial++;
  // Linux allows 15 characters in an interface name, hence the pid modulo: pid 81234 and serial 0
  // give "tslawg1234-0", 12 characters.
  node->iface_ = base::sprintf("tslawg%d-%d", getpid() % 10000, n);
  node->confPath_ = base::sprintf("/tmp/tsl-native-node-%d-%d.conf", getpid(), n);
  node->private_ = wg::generatePrivateKey();
  node->public_ = wg::publicKey(node->private_);
  {
    int fd = open(node->confPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::newError("cannot write the node configuration");
    // The extra lines go before public_key, which opens the peer section in WireGuard's text
    // format. They must end with a newline of their own, as the format adds none after them.
    std::string text =
        base::sprintf("private_key=%s\nlisten_port=%d\n%spublic_key=%s\nallowed_ip=%s\n",
                      wg::toHex(node->private_), static_cast<int>(o.listenPort), o.extra,
                      wg::toHex(o.peerPublic), o.peerAllowed);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // Returning destroys node, and its stop() removes the partly written file.
    if (!ok) return base::newError("cannot write the node configuration");
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::newError("pipe");
  tessaline::testbed::ChildSpec spec;
  spec.argv = {tessaline::testbed::builtFile(AWG_NODE_PATH),
               "--interface",
               node->iface_,
               "--config",
               node->confPath_,
               "--address",
               o.address,
               "--forward"};
  spec.netns = o.netns;
  spec.stdoutFd = out[1];
  auto child = tessaline::testbed::ChildProcess::start(spec);
  // While the parent held a copy of the write end, a child that died early would never show as end
  // of output, and readUntil would wait out its whole limit.
  close(out[1]);
  if (!child.ok()) {
    close(out[0]);
    return child.error();
  }
  node->child_.emplace(std::move(*child));
  std::string seen;
  bool up = readUntil(out[0], "listening on UDP port", std::chrono::seconds(10), seen);
  close(out[0]);
  if (!up) return base::errorf("awg-node did not come up: %s", seen);
  return node;
}

awgNode::~awgNode() {
  stop();
}

void awgNode::signal(int sig) {
  if (child_) child_->signal(sig);
}

void awgNode::stop() {
  if (child_) child_->stop();
  // Dropping the child makes a second call harmless, as when the destructor follows an explicit
  // stop().
  child_.reset();
  std::remove(confPath_.c_str());
  std::remove(("/var/run/wireguard/" + iface_ + ".sock").c_str());
}

base::Result<std::string> askWhoamiTcp(const std::string& host, uint16_t port,
                                       std::chrono::milliseconds limit) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::newError("socket");
  // Seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. A limit of zero would
  // mean no timeout at all to the socket.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    close(s);
    return base::errorf("connect %s:%d: errno %d", host, static_cast<int>(port), e);
  }
  std::string line;
  char buf[128];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(s);
  if (line.find('\n') == std::string::npos) return base::errorf("no reply line: %q", line);
  return line.substr(0, line.find('\n'));
}

}  // namespace tunneltest
