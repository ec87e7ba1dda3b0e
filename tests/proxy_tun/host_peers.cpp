/*
 * Exchanges data with TCP and UDP peers over ordinary sockets, runs an echo server inside a
 * network namespace and reads tcpdump's output line by line. The client helpers get their socket
 * from connectTo, and those that return data report failure as an empty result. EchoServer accepts
 * on one thread and echoes each connection on another, and its destructor ends them by shutting
 * the sockets down. Capture::start hands out a capture only after tcpdump reports that it is
 * listening; waitFor then draws lines from a buffer kept between calls.
 */
#include "tests/proxy_tun/host_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "testbed/topology/topology.h"

namespace tuntest {
namespace {

// The caller owns the returned descriptor; -1 means failure. For SOCK_DGRAM, connect only fixes
// the peer address and sends nothing, so success does not show that anyone is there.
int connectTo(const std::string& ip, uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect because on Linux the send timeout also bounds the connection attempt.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result; without it SIGPIPE could end the process.
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

// Reads byte by byte so that nothing after the newline is consumed and a later call on the same
// socket starts at the next line. A timeout, error or end of stream also ends the line, so a
// partial one is returned as it stands.
std::string readLine(int fd) {
  std::string line;
  char ch = 0;
  while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

size_t entries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

std::string tcpLine(const std::string& ip, uint16_t port, const std::string& send) {
  int fd = connectTo(ip, port, SOCK_STREAM);
  if (fd < 0) return "";
  std::string line;
  // With nothing to send, this goes straight to reading, for servers that speak first.
  if (send.empty() || sendAll(fd, send.data(), send.size())) line = readLine(fd);
  ::close(fd);
  return line;
}

OpenConnection::OpenConnection(const std::string& ip, uint16_t port)
    : fd_(connectTo(ip, port, SOCK_STREAM)) {}

OpenConnection::~OpenConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenConnection::line() {
  return fd_ >= 0 ? readLine(fd_) : "";
}

std::vector<uint8_t> dnsExchange(const std::string& server, const std::vector<uint8_t>& query,
                                 bool tcp) {
  int fd = connectTo(server, 53, tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) return {};
  // 65535 is the largest length the two-byte TCP prefix can state, so either kind of answer fits.
  std::vector<uint8_t> out(65535);
  if (tcp) {
    // The prefix is the query length, high byte first: 300 bytes give 1 and 44, since 1 * 256 + 44
    // = 300.
    std::vector<uint8_t> framed = {uint8_t(query.size() >> 8), uint8_t(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    uint8_t len[2];
    if (!sendAll(fd, framed.data(), framed.size()) || ::recv(fd, len, 2, MSG_WAITALL) != 2) {
      ::close(fd);
      return {};
    }
    size_t n = size_t(len[0]) << 8 | len[1];
    // MSG_WAITALL keeps collecting until n bytes are in. If the stream ends or times out earlier,
    // the partial answer is dropped and the result is empty.
    ssize_t got = ::recv(fd, out.data(), n, MSG_WAITALL);
    out.resize(got == ssize_t(n) ? n : 0);
  } else {
    ssize_t got = -1;
    if (::send(fd, query.data(), query.size(), 0) == ssize_t(query.size()))
      got = ::recv(fd, out.data(), out.size(), 0);
    out.resize(got > 0 ? size_t(got) : 0);
  }
  ::close(fd);
  return out;
}

std::string udpLine(const std::string& ip, uint16_t port, const std::string& payload) {
  int fd = connectTo(ip, port, SOCK_DGRAM);
  if (fd < 0) return "";
  char buf[2048];
  ssize_t n = -1;
  if (::send(fd, payload.data(), payload.size(), 0) == ssize_t(payload.size()))
    n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  std::string line = n > 0 ? std::string(buf, size_t(n)) : "";
  // Without a newline, find gives npos and substr keeps the whole text.
  return line.substr(0, line.find('\n'));
}

std::vector<std::string> udpBurst(const std::string& ip, uint16_t port, const std::string& payload,
                                  size_t n, std::chrono::milliseconds limit) {
  std::vector<int> socks;
  std::vector<pollfd> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = connectTo(ip, port, SOCK_DGRAM);
    if (fd >= 0) ::send(fd, payload.data(), payload.size(), MSG_DONTWAIT);
    // A failed socket is stored as -1 too, so index i means the same flow in socks, fds and lines.
    // poll skips negative descriptors.
    socks.push_back(fd);
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<std::string> lines(n);
  size_t left = n;
  auto until = std::chrono::steady_clock::now() + limit;
  while (left > 0) {
    // The wait is worked out anew from one deadline, so answers trickling in cannot stretch the
    // total beyond limit.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (wait.count() <= 0 || ::poll(fds.data(), fds.size(), int(wait.count())) <= 0) break;
    for (size_t i = 0; i < n; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      char buf[2048];
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) continue;
      lines[i].assign(buf, size_t(got));
      // Answered: out of the poll.
      fds[i].fd = -1;
      --left;
    }
  }
  // Closes from socks, because answered entries in fds were overwritten with -1.
  for (int fd : socks) {
    if (fd >= 0) ::close(fd);
  }
  return lines;
}

bool tcpEcho(const std::string& ip, uint16_t port, const std::string& data) {
  int fd = connectTo(ip, port, SOCK_STREAM);
  if (fd < 0) return false;
  // Sending runs beside the reading below. If all of a large data were sent first, the buffers in
  // both directions could fill and both ends would stall. The shutdown afterwards tells the peer
  // that no more is coming, so it can end its side and the read loop sees the end.
  std::thread writer([&] {
    sendAll(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // The writer uses fd and data by reference, so it must finish before the close and the return.
  writer.join();
  ::close(fd);
  return got == data;
}

EchoServer::EchoServer(const std::string& netns, uint16_t port) {
  // The socket belongs to the namespace its maker's thread was in.
  std::thread maker([&] {
    auto scope = tessaline::testbed::NamespaceScope::enter(netns);
    if (!scope) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    listener_ = fd;
  });
  maker.join();
  // The join above makes listener_ final. On failure it stays -1, no accept thread starts and the
  // destructor has nothing to undo.
  if (listener_ < 0) return;
  thread_ = std::thread([this] {
    std::vector<std::thread> echoes;
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      {
        std::lock_guard lock(mu_);
        // Echo threads never close their socket; it stays open until the destructor, so the
        // numbers held here cannot be reused meanwhile.
        conns_.push_back(c);
      }
      echoes.emplace_back([c] {
        char buf[16384];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0 || !sendAll(c, buf, size_t(n))) break;
        }
        ::shutdown(c, SHUT_WR);
      });
    }
    for (auto& t : echoes) t.join();
  });
}

// The order matters: shutting down the listener makes accept4 fail, shutting down the connections
// wakes echo threads blocked in recv, and the join waits for them. Descriptors are closed only
// when no thread uses them.
EchoServer::~EchoServer() {
  if (listener_ < 0) return;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  thread_.join();
  for (int c : conns_) ::close(c);
  ::close(listener_);
}

void sendUdp(const std::string& ip, uint16_t port, const std::string& payload) {
  int fd = connectTo(ip, port, SOCK_DGRAM);
  if (fd < 0) return;
  (void)::send(fd, payload.data(), payload.size(), 0);
  ::close(fd);
}

std::optional<Capture> Capture::start(const std::string& netns, const std::string& link,
                                      const std::string& filter) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  tessaline::testbed::ChildSpec spec;
  // -l flushes after each line and --immediate-mode delivers packets without batching, so lines
  // arrive promptly; -n avoids name lookups.
  spec.argv = {"tcpdump", "-i", link, "-n", "-l", "--immediate-mode", filter};
  spec.netns = netns;
  // Both streams share one pipe, so waitFor sees the startup message as well as the packets.
  spec.stdoutFd = out[1];
  spec.stderrFd = out[1];
  auto p = tessaline::testbed::ChildProcess::start(spec);
  ::close(out[1]);
  if (!p) {
    ::close(out[0]);
    return std::nullopt;
  }
  // From here c owns the child and the read end, so the early return below cleans up through its
  // destructor.
  Capture c(std::move(*p), out[0]);
  // tcpdump says so on its error stream once the capture runs; a loaded
  // machine can take a while to start it.
  if (!c.waitFor("listening on", std::chrono::seconds(30))) {
    std::fprintf(stderr, "tcpdump on %s did not start:\n", link.c_str());
    for (const std::string& l : c.lines()) std::fprintf(stderr, "  %s\n", l.c_str());
    return std::nullopt;
  }
  return c;
}

Capture::~Capture() {
  proc_.stop();
  if (out_ >= 0) ::close(out_);
}

// Bytes beyond the first newline stay in pending_: after reading "a\nb", this call gives "a", and
// "b" waits until its own newline arrives, even across a timeout.
bool Capture::readLine(std::chrono::steady_clock::time_point until, std::string& line) {
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Polling first keeps the read from blocking past the deadline.
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
  }
}

// Lines are consumed as they are read, so a later call finds only text that comes after the
// previous match.
bool Capture::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (readLine(until, line)) {
    lines_.push_back(line);
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t threadCount() {
  return entries("/proc/self/task");
}

// The count includes the descriptor opendir holds while listing, which cancels out when two counts
// are compared.
size_t fdCount() {
  return entries("/proc/self/fd");
}

}  // namespace tuntest
