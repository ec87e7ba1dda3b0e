// Named pipes of the simulated host: each instance is a Unix stream socket in
// the host folder; the host state records which instances exist, who serves
// them, their security descriptor and whether a client holds them.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/namedpipeapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/io_object.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/security_descriptor.h"
#include "platform/winsim/state_store.h"
#include "platform/winsim/sync_objects.h"

namespace winsim {
namespace {

using win::BOOL;
using win::DWORD;
using win::ULONG;
using win::ULONG_PTR;

constexpr const char* kDoc = "pipes";
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr DWORD kInvalidFunction = 1;  // ERROR_INVALID_FUNCTION

BOOL fail(DWORD code) {
  win::SetLastError(code);
  return win::FALSE;
}

// "\\.\pipe\name" to the document key (the name folded to lower case).
std::optional<std::string> pipeKey(win::LPCWSTR name) {
  if (!name) return std::nullopt;
  std::string text = base::fromUtf16(name);
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (!base::winpath::hasPrefixFold(text, prefix) || text.size() == prefix.size())
    return std::nullopt;
  return base::winpath::toLower(text.substr(prefix.size()));
}

std::string socketFileName(const std::string& key, uint64_t instance) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx-%llu.sock", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(instance));
  return buf;
}

// A socket address for a path, going through /proc/self/fd when the path is
// longer than sun_path allows.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  int dirFd = -1;
  ~SocketAddress() {
    if (dirFd >= 0) ::close(dirFd);
  }
  bool set(const std::filesystem::path& path) {
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) {
      dirFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirFd < 0) return false;
      p = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.filename().string();
      if (p.size() >= sizeof addr.sun_path) return false;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
  }
};

// Drops instances whose server has ended (their socket files too) and pipe
// names left without instances.
bool prune(nlohmann::json& doc, const std::filesystem::path& dir) {
  bool changed = false;
  for (auto it = doc.begin(); it != doc.end();) {
    auto& instances = (*it)["instances"];
    for (auto in = instances.begin(); in != instances.end();) {
      ProcessRef server{in->value("pid", 0), in->value("start", uint64_t{0})};
      if (!processAlive(server)) {
        std::error_code ec;
        std::filesystem::remove(dir / in->value("sock", std::string("-")), ec);
        in = instances.erase(in);
        changed = true;
      } else {
        ++in;
      }
    }
    if (instances.empty()) {
      it = doc.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

base::Result<std::filesystem::path> pipeDir() {
  auto dir = hostDir();
  if (!dir) return dir.error();
  auto p = *dir / "pipes";
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return base::winError(win::ERROR_PATH_NOT_FOUND);
  return p;
}

// Runs fn on the pipe document under the host lock; writes only on change.
bool withPipes(
    const std::function<void(nlohmann::json&, const std::filesystem::path&, bool&)>& fn) {
  auto dir = pipeDir();
  if (!dir) return false;
  base::Error err = withHostLock([&]() -> base::Error {
    auto doc = readState(kDoc);
    if (!doc) return doc.error();
    bool changed = prune(*doc, *dir);
    fn(*doc, *dir, changed);
    if (!changed) return base::Error();
    return updateState(kDoc, [&](nlohmann::json& d) -> base::Error {
      d = std::move(*doc);
      return base::Error();
    });
  });
  return !err;
}

// Waits until fd is ready for events or cancelFd fires: 1 ready, 0 cancelled.
int waitReady(int fd, short events, int cancelFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;  // let the call itself report the failure
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (fds[0].revents) return 1;
  }
}

// ---------------------------------------------------------------------------
// Overlapped operations: each pending one runs on a thread of its own and
// completes into the caller's OVERLAPPED and event.

struct Completion {
  DWORD error = 0;
  DWORD bytes = 0;
};

class OpTable {
 public:
  using Body = std::function<Completion(int cancelFd, const std::atomic<DWORD>& abortCode)>;

  ~OpTable() {
    cancelAll(win::ERROR_OPERATION_ABORTED);
    std::map<win::OVERLAPPED*, std::shared_ptr<Op>> ops;
    {
      std::lock_guard lock(mu_);
      ops.swap(ops_);
    }
    for (auto& [ov, op] : ops) {
      if (op->thread.joinable()) op->thread.join();
    }
  }

  // Marks ov pending for a new operation. An earlier operation on the same
  // OVERLAPPED has ended first (cancelled if it was still pending), so it can
  // never signal the new one.
  void prepare(win::OVERLAPPED* ov) {
    retire(ov);
    if (ov->hEvent) resetEventHandle(ov->hEvent);
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
  }

  // Records a completion that happened at once, as Windows reports it in the
  // OVERLAPPED and its event too.
  void completeNow(win::OVERLAPPED* ov, Completion c) {
    retire(ov);
    ov->Internal = c.error;
    ov->InternalHigh = c.bytes;
    if (ov->hEvent) setEventHandle(ov->hEvent);
  }

  // Runs body on a thread of its own; ov must have been prepared.
  void start(win::OVERLAPPED* ov, Body body) {
    auto op = std::make_shared<Op>();
    op->ov = ov;
    op->event = ov->hEvent;
    op->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(mu_);
    ops_[ov] = op;
    op->thread = std::thread([this, op, body = std::move(body)] {
      Completion c = body(op->cancelFd, op->abortCode);
      {
        // The event is set before the operation counts as done, and under
        // the same lock: whoever sees one sees the other.
        std::lock_guard inner(mu_);
        op->ov->Internal = c.error;
        op->ov->InternalHigh = c.bytes;
        if (op->event) setEventHandle(op->event);
        op->done = true;
      }
      cv_.notify_all();
    });
  }

  BOOL result(win::OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    if (!ov) return fail(win::ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mu_);
    auto it = ops_.find(ov);
    if (it != ops_.end()) {
      auto op = it->second;
      if (!op->done) {
        if (!wait) return fail(win::ERROR_IO_INCOMPLETE);
        cv_.wait(lock, [&] { return op->done; });
      }
    } else if (ov->Internal == kStatusPending) {
      return fail(win::ERROR_IO_INCOMPLETE);
    }
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    DWORD error = static_cast<DWORD>(ov->Internal);
    if (error != 0) return fail(error);
    return win::TRUE;
  }

  BOOL cancel(win::OVERLAPPED* ov) {
    if (!ov) {
      if (cancelAll(win::ERROR_OPERATION_ABORTED) == 0) return fail(win::ERROR_NOT_FOUND);
      return win::TRUE;
    }
    std::lock_guard lock(mu_);
    auto it = ops_.find(ov);
    if (it == ops_.end() || it->second->done) return fail(win::ERROR_NOT_FOUND);
    fire(*it->second, win::ERROR_OPERATION_ABORTED);
    return win::TRUE;
  }

  // Waits until no operation is pending.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (auto& [ov, op] : ops_)
        if (!op->done) return false;
      return true;
    });
  }

  // Ends every pending operation with the code; returns how many there were.
  int cancelAll(DWORD code) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [ov, op] : ops_) {
      if (op->done) continue;
      fire(*op, code);
      ++n;
    }
    return n;
  }

 private:
  struct Op {
    win::OVERLAPPED* ov = nullptr;
    win::HANDLE event = nullptr;
    int cancelFd = -1;
    std::atomic<DWORD> abortCode{win::ERROR_OPERATION_ABORTED};
    bool done = false;
    std::thread thread;
    ~Op() {
      if (cancelFd >= 0) ::close(cancelFd);
    }
  };

  // Ends the operation recorded for ov, if any, and waits for its thread.
  void retire(win::OVERLAPPED* ov) {
    std::shared_ptr<Op> previous;
    {
      std::lock_guard lock(mu_);
      auto it = ops_.find(ov);
      if (it == ops_.end()) return;
      previous = std::move(it->second);
      ops_.erase(it);
      if (!previous->done) fire(*previous, win::ERROR_OPERATION_ABORTED);
    }
    if (previous->thread.joinable()) previous->thread.join();
  }

  static void fire(Op& op, DWORD code) {
    op.abortCode = code;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(op.cancelFd, &one, sizeof one);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<win::OVERLAPPED*, std::shared_ptr<Op>> ops_;
};

Completion readBody(int fd, void* buffer, DWORD size, int cancelFd,
                    const std::atomic<DWORD>& abortCode) {
  if (size == 0) return {};
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {0, static_cast<DWORD>(n)};
    if (n == 0) return {win::ERROR_BROKEN_PIPE, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {win::ERROR_BROKEN_PIPE, 0};
    if (!waitReady(fd, POLLIN, cancelFd)) return {abortCode.load(), 0};
  }
}

Completion writeBody(int fd, const void* buffer, DWORD size, DWORD sent, int cancelFd,
                     const std::atomic<DWORD>& abortCode) {
  auto* p = static_cast<const char*>(buffer);
  while (sent < size) {
    ssize_t n = ::send(fd, p + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, cancelFd)) return {abortCode.load(), sent};
      continue;
    }
    // The reading end has gone: Windows says the pipe is being closed.
    return {win::ERROR_NO_DATA, sent};
  }
  return {0, sent};
}

int peerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

// ---------------------------------------------------------------------------
// One end of a pipe. Reads, writes, overlapped results and flushing are the
// same for both ends; the server end adds listening and connecting.

class PipeEnd : public IoObject, public Securable {
 public:
  PipeEnd(std::string key, bool canRead, bool canWrite, bool overlapped)
      : key_(std::move(key)), canRead_(canRead), canWrite_(canWrite), overlapped_(overlapped) {}
  ~PipeEnd() override {
    ops_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  BOOL read(void* buffer, DWORD size, DWORD* transferred, win::OVERLAPPED* ov) override {
    if (!canRead_) return fail(win::ERROR_ACCESS_DENIED);
    int fd = -1;
    if (DWORD e = connectedFd(fd)) return fail(e);
    return run(
        ov, transferred,
        [=](int cancelFd, const std::atomic<DWORD>& abort) {
          return readBody(fd, buffer, size, cancelFd, abort);
        },
        [&](Completion& c) {
          if (size == 0) return true;
          ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
          if (n > 0)
            c = {0, static_cast<DWORD>(n)};
          else if (n == 0)
            c = {win::ERROR_BROKEN_PIPE, 0};
          else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
          else
            c = {win::ERROR_BROKEN_PIPE, 0};
          return true;
        });
  }

  BOOL write(const void* buffer, DWORD size, DWORD* transferred, win::OVERLAPPED* ov) override {
    if (!canWrite_) return fail(win::ERROR_ACCESS_DENIED);
    int fd = -1;
    if (DWORD e = connectedFd(fd)) return fail(e);
    auto sentSoFar = std::make_shared<DWORD>(0);
    return run(
        ov, transferred,
        [=](int cancelFd, const std::atomic<DWORD>& abort) {
          return writeBody(fd, buffer, size, *sentSoFar, cancelFd, abort);
        },
        [&](Completion& c) {
          // One attempt without waiting; what is left goes to the operation.
          auto* p = static_cast<const char*>(buffer);
          while (*sentSoFar < size) {
            ssize_t n = ::send(fd, p + *sentSoFar, size - *sentSoFar, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
              *sentSoFar += static_cast<DWORD>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              return false;
            } else {
              c = {win::ERROR_NO_DATA, *sentSoFar};
              return true;
            }
          }
          c = {0, *sentSoFar};
          return true;
        });
  }

  BOOL getOverlappedResult(win::OVERLAPPED* ov, DWORD* transferred, BOOL wait) override {
    return ops_->result(ov, transferred, wait);
  }

  BOOL cancelIo(win::OVERLAPPED* ov) override { return ops_->cancel(ov); }

  // Returns once the peer has read everything written, as a pipe flush does.
  BOOL flush() override {
    if (!canWrite_) return fail(win::ERROR_ACCESS_DENIED);
    int fd = -1;
    if (DWORD e = connectedFd(fd)) return fail(e);
    for (;;) {
      // A peer that has gone took the unread bytes with it.
      pollfd p{fd, POLLHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
        return fail(win::ERROR_BROKEN_PIPE);
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return fail(win::ERROR_BROKEN_PIPE);
      if (queued == 0) return win::TRUE;
      ::poll(&p, 1, 2);
    }
  }

  std::optional<std::string> securityDescriptorText() const override {
    std::optional<std::string> text;
    withPipes([&](nlohmann::json& doc, const std::filesystem::path&, bool&) {
      auto it = doc.find(key_);
      if (it != doc.end()) text = it->value("sddl", std::string());
    });
    return text;
  }

  virtual BOOL clientProcessId(ULONG* pid) = 0;
  virtual BOOL serverProcessId(ULONG* pid) = 0;

 protected:
  // The connected socket, or the error a read or write gets without one.
  virtual DWORD connectedFd(int& fd) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return win::ERROR_PIPE_NOT_CONNECTED;
    fd = fd_;
    return 0;
  }

  // Runs an operation: on a handle without FILE_FLAG_OVERLAPPED (or without
  // an OVERLAPPED) it blocks; otherwise it completes at once when it can and
  // is left pending (ERROR_IO_PENDING) when it cannot.
  BOOL run(win::OVERLAPPED* ov, DWORD* transferred, OpTable::Body body,
           const std::function<bool(Completion&)>& immediate) {
    if (!overlapped_ || !ov) {
      std::atomic<DWORD> abort{win::ERROR_OPERATION_ABORTED};
      Completion c = body(-1, abort);
      if (transferred) *transferred = c.bytes;
      if (ov) ops_->completeNow(ov, c);
      if (c.error) return fail(c.error);
      return win::TRUE;
    }
    ops_->prepare(ov);
    Completion c;
    if (immediate(c)) {
      if (transferred) *transferred = c.bytes;
      if (c.error) {
        ov->Internal = c.error;
        ov->InternalHigh = c.bytes;
        return fail(c.error);
      }
      ops_->completeNow(ov, c);
      return win::TRUE;
    }
    if (transferred) *transferred = 0;
    ops_->start(ov, std::move(body));
    return fail(win::ERROR_IO_PENDING);
  }

  const std::string key_;
  const bool canRead_;
  const bool canWrite_;
  const bool overlapped_;
  std::mutex mu_;
  int fd_ = -1;  // the connection
  std::unique_ptr<OpTable> ops_ = std::make_unique<OpTable>();
};

class PipeClient final : public PipeEnd {
 public:
  PipeClient(std::string key, int fd, bool canRead, bool canWrite, bool overlapped)
      : PipeEnd(std::move(key), canRead, canWrite, overlapped) {
    fd_ = fd;
    serverPid_ = peerPid(fd);
  }
  const char* kind() const override { return "pipe"; }

  BOOL clientProcessId(ULONG* pid) override {
    *pid = static_cast<ULONG>(::getpid());
    return win::TRUE;
  }
  BOOL serverProcessId(ULONG* pid) override {
    if (serverPid_ <= 0) return fail(win::ERROR_PIPE_NOT_CONNECTED);
    *pid = static_cast<ULONG>(serverPid_);
    return win::TRUE;
  }

 private:
  int serverPid_ = 0;
};

class PipeServer final : public PipeEnd {
 public:
  PipeServer(std::string key, uint64_t instance, std::filesystem::path socketPath, int listenFd,
             bool canRead, bool canWrite, bool overlapped, DWORD outBuffer)
      : PipeEnd(std::move(key), canRead, canWrite, overlapped),
        instance_(instance),
        socketPath_(std::move(socketPath)),
        listenFd_(listenFd),
        outBuffer_(outBuffer) {}

  ~PipeServer() override {
    ops_.reset();  // pending work ends before the sockets go
    ::close(listenFd_);
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
    withPipes([&](nlohmann::json& doc, const std::filesystem::path&, bool& changed) {
      auto it = doc.find(key_);
      if (it == doc.end()) return;
      auto& instances = (*it)["instances"];
      instances.erase(std::to_string(instance_));
      if (instances.empty()) doc.erase(it);
      changed = true;
    });
  }
  const char* kind() const override { return "pipe"; }

  BOOL connect(win::OVERLAPPED* ov) {
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        char c;
        bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) &&
                    ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        return fail(gone ? win::ERROR_NO_DATA : win::ERROR_PIPE_CONNECTED);
      }
    }
    if (acceptNow()) {
      if (ov) ops_->completeNow(ov, {});
      return fail(win::ERROR_PIPE_CONNECTED);
    }
    int listenFd = listenFd_;
    auto body = [this, listenFd](int cancelFd, const std::atomic<DWORD>& abort) -> Completion {
      for (;;) {
        if (!waitReady(listenFd, POLLIN, cancelFd)) return {abort.load(), 0};
        if (acceptNow()) return {};
      }
    };
    if (!overlapped_ || !ov) {
      std::atomic<DWORD> abort{win::ERROR_OPERATION_ABORTED};
      Completion c = body(-1, abort);
      if (c.error) return fail(c.error);
      return win::TRUE;
    }
    ops_->prepare(ov);
    ops_->start(ov, body);
    return fail(win::ERROR_IO_PENDING);
  }

  BOOL disconnect() {
    ops_->cancelAll(win::ERROR_PIPE_NOT_CONNECTED);
    ops_->drain();  // no operation may still use the socket being closed
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      clientPid_ = 0;
      everConnected_ = true;
      // A client that connected but was never accepted is dropped too.
      int stale = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (stale >= 0) ::close(stale);
    }
    withPipes([&](nlohmann::json& doc, const std::filesystem::path&, bool& changed) {
      auto it = doc.find(key_);
      if (it == doc.end()) return;
      auto& inst = (*it)["instances"][std::to_string(instance_)];
      if (inst.is_object() && inst.value("connected", false)) {
        inst["connected"] = false;
        changed = true;
      }
    });
    return win::TRUE;
  }

  BOOL clientProcessId(ULONG* pid) override {
    std::lock_guard lock(mu_);
    if (clientPid_ <= 0) return fail(win::ERROR_PIPE_NOT_CONNECTED);
    *pid = static_cast<ULONG>(clientPid_);
    return win::TRUE;
  }
  BOOL serverProcessId(ULONG* pid) override {
    *pid = static_cast<ULONG>(::getpid());
    return win::TRUE;
  }

 protected:
  DWORD connectedFd(int& fd) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return everConnected_ ? win::ERROR_PIPE_NOT_CONNECTED : win::ERROR_PIPE_LISTENING;
    fd = fd_;
    return 0;
  }

 private:
  bool acceptNow() {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return false;
    // The out buffer holds what a write may leave unread without blocking.
    int size = static_cast<int>(std::min<DWORD>(outBuffer_, 64u << 20));
    if (size > 0 && ::setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = c;
    clientPid_ = peerPid(c);
    return true;
  }

  const uint64_t instance_;
  const std::filesystem::path socketPath_;
  const int listenFd_;
  const DWORD outBuffer_;
  int clientPid_ = 0;
  bool everConnected_ = false;
};

std::shared_ptr<PipeEnd> pipeOf(win::HANDLE h) {
  return lookupHandleAs<PipeEnd>(h);
}

bool wantsRead(DWORD access) {
  return access &
         (0x80000000u | 0x10000000u | 0x0001u);  // GENERIC_READ, GENERIC_ALL, FILE_READ_DATA
}
bool wantsWrite(DWORD access) {
  return access & (0x40000000u | 0x10000000u | 0x0002u | 0x0004u);
}

}  // namespace

win::HANDLE openNamedPipeClient(const std::u16string& name, DWORD desiredAccess,
                                DWORD flagsAndAttributes, DWORD securityQos) {
  auto key = pipeKey(name.c_str());
  if (!key) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return win::INVALID_HANDLE_VALUE;
  }
  Caller caller = currentCaller();
  DWORD error = win::ERROR_FILE_NOT_FOUND;
  int fd = -1;
  DWORD openMode = 0;
  bool ok = withPipes([&](nlohmann::json& doc, const std::filesystem::path& dir, bool& changed) {
    auto it = doc.find(*key);
    if (it == doc.end()) return;
    SecurityDescriptor sd;
    DWORD parseError = 0;
    if (!parseSddl(it->value("sddl", std::string()), sd, parseError) ||
        !accessAllowed(sd, desiredAccess, kPipeMapping, caller)) {
      error = win::ERROR_ACCESS_DENIED;
      return;
    }
    openMode = it->value("open_mode", DWORD{0});
    bool serverReads = openMode & win::PIPE_ACCESS_INBOUND;
    bool serverWrites = openMode & win::PIPE_ACCESS_OUTBOUND;
    if ((wantsRead(desiredAccess) && !serverWrites) ||
        (wantsWrite(desiredAccess) && !serverReads)) {
      error = win::ERROR_ACCESS_DENIED;
      return;
    }
    error = win::ERROR_PIPE_BUSY;
    for (auto& [id, inst] : (*it)["instances"].items()) {
      if (inst.value("connected", false)) continue;
      SocketAddress addr;
      if (!addr.set(dir / inst.value("sock", std::string("-")))) continue;
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) continue;
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr.addr), addr.len) != 0) {
        ::close(s);
        continue;
      }
      inst["connected"] = true;
      changed = true;
      fd = s;
      error = win::ERROR_SUCCESS;
      return;
    }
  });
  if (!ok) error = win::ERROR_FILE_NOT_FOUND;
  if (error != win::ERROR_SUCCESS) {
    win::SetLastError(error);
    return win::INVALID_HANDLE_VALUE;
  }
  bool overlapped = flagsAndAttributes & win::FILE_FLAG_OVERLAPPED;
  auto client = std::make_shared<PipeClient>(*key, fd, wantsRead(desiredAccess),
                                             wantsWrite(desiredAccess), overlapped);
  win::SetLastError(win::ERROR_SUCCESS);
  return insertHandle(std::move(client));
}

}  // namespace winsim

namespace win {

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES securityAttributes) {
  auto key = winsim::pipeKey(name);
  if (!key) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DWORD direction = openMode & PIPE_ACCESS_DUPLEX;
  if (direction == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES ||
      (pipeMode & PIPE_TYPE_MESSAGE)) {
    // Message pipes are not used by the program.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  winsim::SecurityDescriptor sd;
  DWORD error = 0;
  if (!winsim::objectDescriptor(securityAttributes, winsim::kPipeMapping, sd, error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto self = winsim::currentProcessRef();
  winsim::Caller caller = winsim::currentCaller();
  error = ERROR_SUCCESS;
  uint64_t instance = 0;
  int listenFd = -1;
  std::filesystem::path socketPath;
  bool ok = winsim::withPipes([&](nlohmann::json& doc, const std::filesystem::path& dir,
                                  bool& changed) {
    auto it = doc.find(*key);
    if (it != doc.end()) {
      winsim::SecurityDescriptor stored;
      DWORD parseError = 0;
      if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
        error = ERROR_ACCESS_DENIED;
        return;
      }
      // A further instance needs the right to create one (FILE_CREATE_PIPE_INSTANCE).
      if (!winsim::parseSddl(it->value("sddl", std::string()), stored, parseError) ||
          !winsim::accessAllowed(stored, 0x0004, winsim::kPipeMapping, caller)) {
        error = ERROR_ACCESS_DENIED;
        return;
      }
      if (it->value("open_mode", DWORD{0}) != direction) {
        error = ERROR_ACCESS_DENIED;
        return;
      }
      if ((*it)["instances"].size() >= it->value("max", DWORD{1})) {
        error = ERROR_PIPE_BUSY;
        return;
      }
    }
    nlohmann::json& rec = doc[*key];
    if (it == doc.end()) {
      rec = {{"sddl", winsim::toSddl(sd)},
             {"max", maxInstances},
             {"open_mode", direction},
             {"timeout", defaultTimeOut},
             {"next", 1},
             {"instances", nlohmann::json::object()}};
    }
    instance = rec.value("next", uint64_t{1});
    std::string file = winsim::socketFileName(*key, instance);
    socketPath = dir / file;
    std::error_code ec;
    std::filesystem::remove(socketPath, ec);
    winsim::SocketAddress addr;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || !addr.set(socketPath) ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr.addr), addr.len) != 0 || ::listen(s, 1) != 0) {
      if (s >= 0) ::close(s);
      if (rec["instances"].empty()) doc.erase(*key);
      error = ERROR_PATH_NOT_FOUND;
      return;
    }
    listenFd = s;
    rec["next"] = instance + 1;
    rec["instances"][std::to_string(instance)] = {
        {"pid", self.pid}, {"start", self.startTicks}, {"sock", file}, {"connected", false}};
    changed = true;
  });
  if (!ok) error = ERROR_PATH_NOT_FOUND;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto server = std::make_shared<winsim::PipeServer>(
      *key, instance, socketPath, listenFd, (direction & PIPE_ACCESS_INBOUND) != 0,
      (direction & PIPE_ACCESS_OUTBOUND) != 0, (openMode & FILE_FLAG_OVERLAPPED) != 0,
      outBufferSize);
  SetLastError(ERROR_SUCCESS);
  return winsim::insertHandle(std::move(server));
}

BOOL ConnectNamedPipe(HANDLE namedPipe, LPOVERLAPPED overlapped) {
  auto server = winsim::lookupHandleAs<winsim::PipeServer>(namedPipe);
  if (!server)
    return winsim::fail(winsim::lookupHandle(namedPipe) ? winsim::kInvalidFunction
                                                        : ERROR_INVALID_HANDLE);
  return server->connect(overlapped);
}

BOOL DisconnectNamedPipe(HANDLE namedPipe) {
  auto server = winsim::lookupHandleAs<winsim::PipeServer>(namedPipe);
  if (!server)
    return winsim::fail(winsim::lookupHandle(namedPipe) ? winsim::kInvalidFunction
                                                        : ERROR_INVALID_HANDLE);
  return server->disconnect();
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
  auto key = winsim::pipeKey(name);
  if (!key) return winsim::fail(ERROR_INVALID_NAME);
  // Looks for a free instance: WAIT_OBJECT_0, WAIT_TIMEOUT while all are
  // taken, WAIT_FAILED when the name does not exist.
  DWORD defaultTimeout = 50;
  auto look = [&](std::optional<int>&) -> DWORD {
    DWORD r = WAIT_FAILED;
    winsim::withPipes([&](nlohmann::json& doc, const std::filesystem::path&, bool&) {
      auto it = doc.find(*key);
      if (it == doc.end()) return;
      r = WAIT_TIMEOUT;
      if (DWORD t = it->value("timeout", DWORD{0})) defaultTimeout = t;
      for (auto& [id, inst] : (*it)["instances"].items())
        if (!inst.value("connected", false)) r = WAIT_OBJECT_0;
    });
    return r;
  };
  std::optional<int> none;
  DWORD r = look(none);
  if (r == WAIT_TIMEOUT) {
    DWORD limit = timeOut == NMPWAIT_USE_DEFAULT_WAIT ? defaultTimeout : timeOut;
    r = winsim::waitForHostChange(limit, look);
  }
  if (r == WAIT_OBJECT_0) return TRUE;
  return winsim::fail(r == WAIT_TIMEOUT ? ERROR_SEM_TIMEOUT : ERROR_FILE_NOT_FOUND);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
  auto end = winsim::pipeOf(pipe);
  if (!end) return winsim::fail(ERROR_INVALID_HANDLE);
  if (!clientProcessId) return winsim::fail(ERROR_INVALID_PARAMETER);
  return end->clientProcessId(clientProcessId);
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId) {
  auto end = winsim::pipeOf(pipe);
  if (!end) return winsim::fail(ERROR_INVALID_HANDLE);
  if (!serverProcessId) return winsim::fail(ERROR_INVALID_PARAMETER);
  return end->serverProcessId(serverProcessId);
}

}  // namespace win
