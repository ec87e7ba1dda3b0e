#include "tests/wg/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace wgtest {

base::Result<size_t> MemTun::read(wg::PacketBuf* bufs, size_t count, size_t offset) {
  auto p = in_.recv();
  if (!p) return base::newError("tun closed");
  size_t n = 0;
  for (;;) {
    size_t len = std::min(p->size(), bufs[n].capacity - offset);
    std::memcpy(bufs[n].data + offset, p->data(), len);
    bufs[n].size = len;
    n++;
    if (n == count) break;
    p = in_.tryRecv();
    if (!p) break;
  }
  return n;
}

base::Error MemTun::write(const wg::PacketBuf* bufs, size_t count, size_t offset) {
  for (size_t k = 0; k < count; k++)
    out_.trySend(std::vector<uint8_t>(bufs[k].data + offset, bufs[k].data + offset + bufs[k].size));
  return base::Error();
}

std::optional<std::vector<uint8_t>> MemTun::written(std::chrono::milliseconds limit) {
  return out_.recvFor(limit);
}

std::vector<uint8_t> udpPacket(const std::string& src, const std::string& dst, uint16_t dport,
                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  uint32_t sum = 0;
  for (int k = 0; k < 20; k += 2) sum += uint32_t(p[k]) << 8 | p[k + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  size_t ulen = 8 + payload.size();
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

bool isRoot() {
  return geteuid() == 0;
}
bool haveTun() {
  return access("/dev/net/tun", R_OK | W_OK) == 0;
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

namespace {
std::atomic<int> nsCounter{0};
}

Netns::Netns(const std::string& tag) {
  name_ = base::sprintf("tsl-wg-%d-%d%s", getpid(), nsCounter.fetch_add(1), tag);
  run("ip netns add " + name_);
  exec("ip link set lo up");
}

Netns::~Netns() {
  // Processes left in the namespace would keep its links alive.
  run("ip netns pids " + name_ + " | xargs -r kill -9");
  run("ip netns del " + name_);
}

std::string Netns::exec(const std::string& cmd, int* status) const {
  return run("ip netns exec " + name_ + " sh -c '" + cmd + "'", status);
}

NsPair::NsPair() {
  std::string va = a.name().substr(a.name().size() - 8) + "x",
              vb = b.name().substr(b.name().size() - 8) + "y";
  run(base::sprintf("ip link add %s netns %s type veth peer name %s netns %s", va, a.name(), vb,
                    b.name()));
  a.exec(
      base::sprintf("ip link set %s name eth0 && ip addr add 10.77.0.1/24 dev eth0 && ip -6 addr "
                    "add fd77::1/64 dev eth0 nodad && ip link set eth0 up",
                    va));
  b.exec(
      base::sprintf("ip link set %s name eth0 && ip addr add 10.77.0.2/24 dev eth0 && ip -6 addr "
                    "add fd77::2/64 dev eth0 nodad && ip link set eth0 up",
                    vb));
}

Child::Child(const std::string& netns, const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  if (!netns.empty()) full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test process that dies without running destructors (a sanitizer's
    // abort) must not leave the peer holding ctest's output pipe open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    std::vector<char*> args;
    for (auto& s : full) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    // A clean stop lets the process remove what it made (control sockets); then no mercy.
    kill(pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(2))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace wgtest

#include <fcntl.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

namespace wgtest {

void inNetns(const std::string& netns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

bool ping(const std::string& netns, const std::string& dst, std::chrono::milliseconds limit) {
  bool ok = false;
  inNetns(netns, [&] {
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    auto end = std::chrono::steady_clock::now() + limit;
    uint16_t seq = 0;
    while (!ok && std::chrono::steady_clock::now() < end) {
      uint8_t pkt[64] = {8, 0, 0, 0, 0x12, 0x34, 0, 0};
      pkt[6] = uint8_t(seq >> 8);
      pkt[7] = uint8_t(++seq);
      uint32_t sum = 0;
      for (int k = 0; k < 64; k += 2) sum += uint32_t(pkt[k]) << 8 | pkt[k + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      pkt[2] = uint8_t(~sum >> 8);
      pkt[3] = uint8_t(~sum);
      sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[1500];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n >= 28 && buf[20] == 0 && buf[24] == 0x12 && buf[25] == 0x34 &&
            std::memcmp(buf + 12, &to.sin_addr, 4) == 0) {
          ok = true;
          break;
        }
      }
    }
    close(s);
  });
  return ok;
}

size_t tcpTransfer(const std::string& clientNs, const std::string& serverNs,
                   const std::string& serverIp, size_t bytes) {
  std::atomic<int> port{0};
  std::atomic<size_t> received{0};
  std::thread server([&] {
    inNetns(serverNs, [&] {
      int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(l, 1);
      socklen_t al = sizeof a;
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
      port = ntohs(a.sin_port);
      pollfd p{l, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) {
        close(l);
        return;
      }
      int c = accept(l, nullptr, nullptr);
      std::vector<uint8_t> buf(65536);
      size_t got = 0;
      bool intact = true;
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0) break;
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; k++) intact &= buf[size_t(k)] == uint8_t((got + size_t(k)) * 7);
        got += size_t(n);
      }
      received = intact ? got : 0;
      close(c);
      close(l);
    });
  });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  inNetns(clientNs, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port.load()));
    inet_pton(AF_INET, serverIp.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<uint8_t> buf(65536);
      size_t sent = 0;
      while (sent < bytes) {
        size_t n = std::min(buf.size(), bytes - sent);
        for (size_t k = 0; k < n; k++) buf[k] = uint8_t((sent + k) * 7);
        ssize_t w = send(s, buf.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += size_t(w);
      }
    }
    close(s);
  });
  server.join();
  return received;
}

bool haveProgram(const std::string& name) {
  int st;
  run("command -v " + name, &st);
  return st == 0;
}

}  // namespace wgtest
