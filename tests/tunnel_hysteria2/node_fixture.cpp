/*
 * Runs the two helpers that the client tests talk to: the node as a child process and a TCP echo
 * on a thread of its own. The node's output comes back through a pipe, which start reads line by
 * line until the node reports that it listens, and later callers read on from there. The echo's
 * socket is made inside the requested namespace and then served from an ordinary thread. A second
 * pipe tells that thread to end, so destroying either object stops its work before its descriptors
 * are closed.
 */
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "testbed/topology/build_tree.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace hy2test {
namespace tb = tessaline::testbed;

base::Result<std::unique_ptr<node>> node::start(const tb::Topology& topo, const nodeArgs& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::newError("pipe");
  tb::ChildSpec spec;
  spec.argv = {tessaline::testbed::builtFile(HYSTERIA2_NODE), "--listen",
               tb::Topology::vpnNodeAddresses().at(0), "--password", kPassword};
  if (args.salamander) {
    spec.argv.push_back("--salamander");
    spec.argv.push_back(*args.salamander);
  }
  if (!args.identity.empty()) {
    spec.argv.push_back("--identity");
    spec.argv.push_back(args.identity);
  }
  spec.argv.insert(spec.argv.end(), args.extra.begin(), args.extra.end());
  spec.netns = topo.ispNamespace();
  spec.stdoutFd = fds[1];
  auto child = tb::ChildProcess::start(spec);
  // The parent must give up its copy of the write end. Otherwise a node that died would not show
  // as end of file, and nextLine would sit out its full 10 s.
  close(fds[1]);
  if (!child) {
    close(fds[0]);
    return child.error();
  }
  std::unique_ptr<node> n(new node());
  // From here the object owns the child and the read end, so the early return in the loop below
  // also stops the node.
  n->child_.emplace(std::move(*child));
  n->out_ = fds[0];
  const std::string digestLine = "hysteria2-node: certificate sha256 ";
  // The digest is kept only if its line comes before the one with "listening", which ends the
  // loop. The 10 s limit applies to each line, not to the whole start.
  for (;;) {
    std::string line = n->nextLine();
    if (line.empty()) return base::newError("the node did not come up");
    if (line.rfind(digestLine, 0) == 0) n->digest_ = line.substr(digestLine.size());
    if (line.find("listening") != std::string::npos) break;
  }
  return n;
}

node::~node() {
  if (child_) child_->stop();
  if (out_ >= 0) close(out_);
}

std::string node::endpoint() const {
  return tb::Topology::vpnNodeAddresses().at(0) + ":443";
}

// One read may bring several lines or part of one. With "a\nb" buffered the call returns "a" and
// keeps "b" for the next call. The deadline is fixed at entry, so output trickling in without a
// newline does not extend it.
std::string node::nextLine() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(r));
  }
}

base::Result<std::unique_ptr<echoServer>> echoServer::start(const tb::Topology& topo,
                                                            const std::string& netns,
                                                            bool anyAddress) {
  std::unique_ptr<echoServer> e(new echoServer());
  // On Linux a socket stays in the network namespace it was created in, so only its creation has
  // to happen on the thread placed there.
  base::Error err = topo.runOnThreadIn(netns, [&]() -> base::Error {
    e->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero for the kernel to choose, and getsockname then reads back which one
    // it took.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(e->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(e->listener_, 16) != 0 ||
        getsockname(e->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return base::newError("echo listener");
    e->port_ = ntohs(a.sin_port);
    return {};
  });
  if (err) return err;
  if (pipe2(e->wake_, O_CLOEXEC) != 0) return base::newError("pipe");
  // Started last, since serve uses the listener and the wake pipe from its first poll. The raw
  // pointer stays good when the unique_ptr is moved, and the destructor joins the thread before
  // the object goes.
  e->thread_ = std::thread([p = e.get()] { p->serve(); });
  return e;
}

// One connection at a time is all the tests need.
void echoServer::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents) return;
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // The wake pipe is watched here as well, or a client that stays connected and silent would
      // keep the destructor waiting in join.
      pollfd q[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0 || q[1].revents) {
        close(c);
        return;
      }
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return instead of a SIGPIPE that would kill the test process.
        ssize_t w = send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    shutdown(c, SHUT_WR);
    close(c);
  }
}

// The byte is not read by serve, so the pipe stays readable whichever poll looks at it. Joining
// comes before closing, as the thread still uses these descriptors. The checks for -1 and joinable
// cover a start that failed halfway.
echoServer::~echoServer() {
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

}  // namespace hy2test
