/*
 * Gives TLS tests a TCP transport and an OpenSSL counterpart on 127.0.0.1. The port helpers return
 * plain descriptors, and a socketStream wrapped around one takes it over and closes it. The
 * s_server wrapper borrows listenLoopback to find a port, then follows its child through two
 * pipes, gathering everything printed in one string that waitFor and output share. Failures come
 * back as values (-1, an empty certificate, a port of 0), so callers check before going on.
 */
#include "openssl_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tls13test {

using namespace std::chrono_literals;

socketStream::~socketStream() {
  ::close(fd_);
}

// An orderly close by the peer also makes the socket readable, and recv then gives 0, so the end
// of the stream is a successful read of 0 bytes, not an error.
base::Result<size_t> socketStream::read(std::span<uint8_t> buf) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return base::newError("test stream: nothing to read in 10 s");
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return base::newError("test stream: recv failed");
  return static_cast<size_t>(n);
}

base::Error socketStream::writeAll(std::span<const uint8_t> data) {
  // Logged once before sending, so the log keeps one entry per call however many sends the loop
  // needs, even if a send then fails.
  if (log_) log_->add(data);
  size_t off = 0;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // whole test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return base::newError("test stream: send failed");
    off += static_cast<size_t>(n);
  }
  return {};
}

void socketStream::closeWrite() {
  ::shutdown(fd_, SHUT_WR);
}
// Shuts down both directions but keeps the descriptor open: a read blocked in another thread
// wakes, and the number can't be reused before the destructor closes it.
void socketStream::abort() {
  ::shutdown(fd_, SHUT_RDWR);
}

void writeLog::add(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  writes_.emplace_back(data.begin(), data.end());
}

// Returns a copy made under the lock, so the caller can walk it while a stream is still adding.
std::vector<bytes> writeLog::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bytes readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // The bind asks for port 0; getsockname then overwrites the address with the port the kernel
  // picked. The caller's port changes only on success.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int acceptWithin(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

certificate makeCertificate(const std::filesystem::path& dir, const std::string& kind) {
  certificate c;
  c.certPem = (dir / (kind + ".crt")).string();
  c.keyPem = (dir / (kind + ".key")).string();
  std::vector<std::string> argv = {
      "openssl", "req",    "-x509",          "-nodes",  "-days",
      "2",       "-subj",  "/CN=tls13.test", "-addext", "subjectAltName=DNS:tls13.test",
      "-keyout", c.keyPem, "-out",           c.certPem};
  // The first two kinds need extra parameters; anything else, such as "ed25519", goes to -newkey
  // as it is.
  if (kind == "ec") {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else if (kind == "rsa") {
    argv.insert(argv.end(), {"-newkey", "rsa:2048"});
  } else {
    argv.insert(argv.end(), {"-newkey", kind});
  }
  if (!tessaline::testbed::runCommand(argv)) return {};
  const auto der = dir / (kind + ".der"), key = dir / (kind + ".p8");
  if (!tessaline::testbed::runCommand(
          {"openssl", "x509", "-in", c.certPem, "-outform", "DER", "-out", der.string()}) ||
      !tessaline::testbed::runCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", c.keyPem,
                                       "-outform", "DER", "-out", key.string()}))
    return {};
  // A file that can't be opened reads as empty bytes, so an empty certDer is the sign of failure
  // to test for.
  c.certDer = readFile(der);
  c.keyDer = readFile(key);
  return c;
}

sServer::sServer(const certificate& cert, std::vector<std::string> extra) {
  // The kernel's free port a moment ago; another taker makes s_server fail
  // to bind, and the next try takes another.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    uint16_t port = 0;
    int probe = listenLoopback(port);
    ::close(probe);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    tessaline::testbed::ChildSpec spec;
    spec.argv = {
        "openssl", "s_server",   "-tls1_3", "-accept",  "127.0.0.1:" + std::to_string(port),
        "-cert",   cert.certPem, "-key",    cert.keyPem};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    // The parent closes its copies of the child's ends after the start. If it kept out[1], waitFor
    // would see no end of file when s_server dies and would sit out its full 10 s.
    spec.stdinFd = in[0];
    spec.stdoutFd = spec.stderrFd = out[1];
    auto child = tessaline::testbed::ChildProcess::start(spec);
    ::close(in[0]);
    ::close(out[1]);
    if (!child) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    child_.emplace(std::move(*child));
    in_ = in[1];
    out_ = out[0];
    seen_.clear();
    // The port is published only once s_server prints that it accepts, so started() means a client
    // can connect.
    if (waitFor("ACCEPT")) {
      port_ = port;
    } else {
      child_->stop();
      child_.reset();
      ::close(in_);
      ::close(out_);
      // Marks the pipes as closed, so the destructor doesn't close numbers that may since belong
      // to something else.
      in_ = out_ = -1;
    }
  }
}

sServer::~sServer() {
  if (child_) child_->stop();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void sServer::input(const std::string& text) {
  (void)!::write(in_, text.data(), text.size());
}

bool sServer::waitFor(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Searches all output so far, which finds a text split across two reads. Nothing is consumed:
  // waiting again for a text already seen returns at once.
  while (seen_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string sServer::output() {
  // Whatever has arrived by now, without waiting.
  pollfd p{out_, POLLIN, 0};
  while (out_ >= 0 && ::poll(&p, 1, 0) == 1) {
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // A pipe whose writer has gone keeps polling as ready while read gives 0; without this break
    // the loop would never end.
    if (n <= 0) break;
    seen_.append(buf, static_cast<size_t>(n));
  }
  return seen_;
}

}  // namespace tls13test
