// The DNS client's exchange with the servers: UDP queries in waves, each
// socket bound to the adapter it leaves through, TCP when a reply is
// truncated, the first conclusive reply per record type wins.
#include "platform/winsim/dns_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "base/dns_message.h"
#include "base/strings.h"
#include "platform/win/ws2tcpip.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace winsim::dns {
namespace {

class RealTimer final : public Timer {
 public:
  Clock::time_point now() override { return Clock::now(); }
  int wait(std::span<pollfd> fds, Clock::time_point deadline) override {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
      int ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      int r = ::poll(fds.data(), fds.size(), ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && now() < deadline) continue;
      return r;
    }
  }
};

// Never destroyed: a lookup the caller stopped waiting for may still finish
// on its own thread while the process exits, as it may on Windows.
struct Timers {
  std::mutex mu;
  std::shared_ptr<Timer> real = std::make_shared<RealTimer>();
  std::shared_ptr<Timer> test;
};
Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

constexpr size_t kMaxMessage = 65535;

std::string canonical(std::string_view name) {
  std::string out = base::toLowerASCII(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

uint32_t get32(std::span<const uint8_t> m, size_t p) {
  return uint32_t(m[p]) << 24 | uint32_t(m[p + 1]) << 16 | uint32_t(m[p + 2]) << 8 | m[p + 3];
}

// The addresses of type that the answer section gives for name, following
// CNAMEs; false when the section is malformed.
bool readAnswers(std::span<const uint8_t> msg, size_t pos, const base::dns::header& h,
                 const std::string& name, uint16_t type, Answer& out) {
  std::vector<base::dns::record> rrs;
  for (uint16_t i = 0; i < h.ancount; ++i) {
    base::dns::record rr;
    if (!base::dns::readRecord(msg, pos, rr)) return false;
    if (rr.cls == base::dns::kClassIN) rrs.push_back(rr);
  }
  std::set<std::string> names{canonical(name)};
  out.canonicalName = name;
  uint32_t ttl = UINT32_MAX;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& rr : rrs) {
      if (rr.type != base::dns::kTypeCNAME || !names.count(canonical(rr.owner))) continue;
      size_t at = rr.dataPos;
      std::string target;
      if (!base::dns::readName(msg, at, target)) return false;
      if (names.insert(canonical(target)).second) {
        out.canonicalName = target;
        ttl = std::min(ttl, get32(msg, rr.dataPos - 6));
        grew = true;
      }
    }
  }
  size_t want = type == base::dns::kTypeA ? 4 : 16;
  for (const auto& rr : rrs) {
    if (rr.type != type || rr.data.size() != want || !names.count(canonical(rr.owner))) continue;
    net::IpAddr a;
    a.family = type == base::dns::kTypeA ? AF_INET : AF_INET6;
    std::copy(rr.data.begin(), rr.data.end(), a.b.begin());
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
    ttl = std::min(ttl, get32(msg, rr.dataPos - 6));
  }
  out.ttl = out.addrs.empty() ? 0 : ttl;
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

socklen_t toHost(const net::IpAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(53);
    std::memcpy(&sa->sin_addr, a.b.data(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(53);
  std::memcpy(&sa->sin6_addr, a.b.data(), 16);
  return sizeof *sa;
}

// A socket to the server on port 53 that leaves through the target's
// interface; for TCP the connect is under way.
Fd openTo(const Target& t, int type) {
  Fd fd(::socket(t.server.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  if (t.ifindex != 0) {
    int index = static_cast<int>(t.ifindex);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
      return Fd();
  }
  sockaddr_storage ss;
  socklen_t len = toHost(t.server, ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return Fd();
  return fd;
}

struct Pending {
  uint16_t type = 0;
  uint16_t id = 0;
  std::vector<uint8_t> query;
  bool done = false;
  Answer answer;
};

struct Channel {
  Target target;
  Fd fd;
  std::vector<bool> failed;  // per pending type: this server gave no usable answer
};

class Exchange {
 public:
  Exchange(const Request& req, const Plan& plan) : req_(req), plan_(plan) {}

  std::vector<Answer> run() {
    if (!prepare()) return answers();
    auto start = timer_->now();
    giveUp_ = start + kGiveUpAfter;
    end_ = req_.deadline ? std::min(*req_.deadline, giveUp_) : giveUp_;
    const Clock::time_point waveAt[] = {start, start + kEveryAdapterAfter,
                                        start + kEveryServerAfter};
    size_t sent = 0;
    for (;;) {
      auto now = timer_->now();
      while (sent < plan_.waves.size() && sent < 3 && now >= waveAt[sent]) send(sent++);
      if (sent == std::min<size_t>(plan_.waves.size(), 3)) failExhausted();
      if (allDone()) break;
      if (now >= end_) {
        finish(now >= giveUp_ || !req_.deadline ? win::WSATRY_AGAIN : win::WSAETIMEDOUT);
        break;
      }
      auto next = sent < plan_.waves.size() && sent < 3 ? std::min(waveAt[sent], end_) : end_;
      if (!waitAndRead(next)) break;
    }
    return answers();
  }

 private:
  bool prepare() {
    std::mt19937 rng(std::random_device{}());
    for (uint16_t type : req_.types) {
      Pending p;
      p.type = type;
      p.id = static_cast<uint16_t>(rng());
      auto q = base::dns::buildQuery(p.id, req_.name, type);
      if (!q) {
        p.done = true;
        p.answer.status = win::WSAHOST_NOT_FOUND;
      } else {
        p.query = std::move(*q);
      }
      pending_.push_back(std::move(p));
    }
    if (plan_.waves.empty()) finish(win::WSAHOST_NOT_FOUND);
    return !allDone();
  }

  std::vector<Answer> answers() const {
    std::vector<Answer> out;
    for (const Pending& p : pending_) out.push_back(p.answer);
    return out;
  }

  bool allDone() const {
    return std::all_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.done; });
  }

  void finish(win::DWORD status) {
    for (Pending& p : pending_) {
      if (p.done) continue;
      p.done = true;
      p.answer = Answer{};
      p.answer.status = status;
    }
  }

  Channel& channel(const Target& t) {
    for (Channel& c : channels_)
      if (c.target == t) return c;
    Channel c{t, openTo(t, SOCK_DGRAM), std::vector<bool>(pending_.size(), false)};
    if (c.fd.get() < 0) c.failed.assign(pending_.size(), true);
    channels_.push_back(std::move(c));
    return channels_.back();
  }

  void send(size_t wave) {
    for (const Target& t : plan_.waves[wave]) {
      Channel& c = channel(t);
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].done || c.failed[i]) continue;
        if (::send(c.fd.get(), pending_[i].query.data(), pending_[i].query.size(), 0) < 0)
          c.failed.assign(pending_.size(), true);
      }
    }
  }

  // Every server of every wave was asked and none gave a usable answer.
  void failExhausted() {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].done) continue;
      bool all = std::all_of(channels_.begin(), channels_.end(),
                             [&](const Channel& c) { return c.failed[i]; });
      if (all) {
        pending_[i].done = true;
        pending_[i].answer.status = win::WSATRY_AGAIN;
      }
    }
  }

  // False when the lookup ended (cancelled or a failed wait).
  bool waitAndRead(Clock::time_point until) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    if (req_.cancelFd >= 0) fds.push_back({req_.cancelFd, POLLIN, 0});
    for (size_t i = 0; i < channels_.size(); ++i) {
      if (channels_[i].fd.get() < 0) continue;
      fds.push_back({channels_[i].fd.get(), POLLIN, 0});
      which.push_back(i);
    }
    int r = timer_->wait(fds, until);
    if (r < 0) {
      finish(win::WSATRY_AGAIN);
      return false;
    }
    if (cancelled(fds)) return false;
    size_t first = req_.cancelFd >= 0 ? 1 : 0;
    for (size_t k = first; k < fds.size(); ++k)
      if (fds[k].revents) readChannel(which[k - first]);
    return true;
  }

  bool cancelled(std::span<const pollfd> fds) {
    if (req_.cancelFd < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
    finish(win::WSA_E_CANCELLED);
    return true;
  }

  void readChannel(size_t ch) {
    std::vector<uint8_t> buf(kMaxMessage);
    for (;;) {
      ssize_t n = ::recv(channels_[ch].fd.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // A refused or unreachable server: the kernel's ICMP report.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          channels_[ch].failed.assign(pending_.size(), true);
        if (errno != EINTR) return;
        continue;
      }
      onMessage(ch, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), false);
    }
  }

  void onMessage(size_t ch, std::span<const uint8_t> msg, bool viaTcp) {
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (p.done) continue;
      base::dns::header h;
      size_t pos = 0;
      if (base::dns::matchResponse(msg, p.id, req_.name, p.type, h, pos) != base::dns::match::ours)
        continue;
      if (h.truncated() && !viaTcp) {
        overTcp(ch, i);
        continue;
      }
      conclude(ch, i, msg, h, pos);
    }
  }

  void conclude(size_t ch, size_t i, std::span<const uint8_t> msg, const base::dns::header& h,
                size_t pos) {
    Pending& p = pending_[i];
    Answer a;
    if (h.rcode() == base::dns::kRcodeNxDomain) {
      a.status = win::WSAHOST_NOT_FOUND;
    } else if (h.rcode() != base::dns::kRcodeNoError || h.truncated() ||
               !readAnswers(msg, pos, h, req_.name, p.type, a)) {
      channels_[ch].failed[i] = true;
      return;
    } else if (a.addrs.empty()) {
      a.status = win::WSANO_DATA;
    }
    p.done = true;
    p.answer = std::move(a);
  }

  // The same question over TCP to the server that truncated its reply.
  void overTcp(size_t ch, size_t i) {
    std::vector<uint8_t> reply;
    if (!tcpExchange(channels_[ch].target, pending_[i].query, reply)) {
      if (!pending_[i].done) channels_[ch].failed[i] = true;
      return;
    }
    base::dns::header h;
    size_t pos = 0;
    if (base::dns::matchResponse(reply, pending_[i].id, req_.name, pending_[i].type, h, pos) !=
        base::dns::match::ours) {
      channels_[ch].failed[i] = true;
      return;
    }
    conclude(ch, i, reply, h, pos);
  }

  // Waits for events on fd until the lookup's end; false at the end or on
  // a cancel (which concludes every type).
  bool waitFd(int fd, short events) {
    for (;;) {
      std::vector<pollfd> fds;
      if (req_.cancelFd >= 0) fds.push_back({req_.cancelFd, POLLIN, 0});
      fds.push_back({fd, events, 0});
      if (timer_->now() >= end_) return false;
      int r = timer_->wait(fds, end_);
      if (r < 0) return false;
      if (cancelled(fds)) return false;
      if (fds.back().revents) return true;
    }
  }

  bool tcpExchange(const Target& t, const std::vector<uint8_t>& query,
                   std::vector<uint8_t>& reply) {
    Fd fd = openTo(t, SOCK_STREAM);
    if (fd.get() < 0 || !waitFd(fd.get(), POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    std::vector<uint8_t> out{uint8_t(query.size() >> 8), uint8_t(query.size())};
    out.insert(out.end(), query.begin(), query.end());
    for (size_t off = 0; off < out.size();) {
      if (!waitFd(fd.get(), POLLOUT)) return false;
      ssize_t n = ::send(fd.get(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) off += static_cast<size_t>(n);
    }
    std::vector<uint8_t> in;
    size_t want = 2;
    while (in.size() < want) {
      if (!waitFd(fd.get(), POLLIN)) return false;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, want - in.size()), 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      in.insert(in.end(), buf, buf + n);
      if (want == 2 && in.size() == 2) {
        want = 2 + (size_t(in[0]) << 8 | in[1]);
        if (want == 2) return false;
      }
    }
    reply.assign(in.begin() + 2, in.end());
    return true;
  }

  const Request& req_;
  const Plan& plan_;
  std::shared_ptr<Timer> timer_ = currentTimer();
  Clock::time_point giveUp_, end_;
  std::vector<Pending> pending_;
  std::vector<Channel> channels_;
};

}  // namespace

std::shared_ptr<Timer> currentTimer() {
  Timers& t = timers();
  std::lock_guard lock(t.mu);
  return t.test ? t.test : t.real;
}

void setTimerForTesting(std::shared_ptr<Timer> timer) {
  Timers& t = timers();
  std::lock_guard lock(t.mu);
  t.test = std::move(timer);
}

std::vector<Answer> exchange(const Request& request, const Plan& plan) {
  return Exchange(request, plan).run();
}

std::vector<Answer> resolve(const Request& request) {
  std::vector<Answer> out(request.types.size());
  Request rest = request;
  rest.types.clear();
  std::vector<size_t> slots;
  for (size_t i = 0; i < request.types.size(); ++i) {
    if (auto cached = cachedAnswer(request.name, request.types[i])) {
      out[i] = *cached;
    } else {
      rest.types.push_back(request.types[i]);
      slots.push_back(i);
    }
  }
  if (rest.types.empty()) return out;
  Plan plan;
  // Adapters that cannot be read leave no server to ask.
  (void)planQueries(plan);
  std::vector<Answer> got = exchange(rest, plan);
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k].status == 0 && got[k].ttl > 0) storeAnswer(rest.name, rest.types[k], got[k]);
    out[slots[k]] = std::move(got[k]);
  }
  return out;
}

}  // namespace winsim::dns
