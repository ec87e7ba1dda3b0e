#include "testbed/awg-node/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/wg/sys_error.h"

namespace awgnode {
namespace {

base::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return base::errorf("socket path %q is too long", path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

// The folder of the socket must be a real folder of ours that no one else can write to.
base::Error checkFolder(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return wg::sysError("control folder " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
    return base::errorf("control folder %q is not a folder only we can write to", dir);
  return base::Error();
}

// Removes a socket no one serves; anything else at the path stays and is refused.
base::Error clearStale(const std::string& path, const sockaddr_un& sa) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return wg::sysError("socket", errno);
  int r = connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int code = errno;
  close(probe);
  if (r == 0) return base::errorf("control socket %q is in use by another node", path);
  if (code == ENOENT) return base::Error();
  if (code != ECONNREFUSED) return wg::sysError("probe " + path, code);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return base::errorf("%q is not a socket", path);
  if (unlink(path.c_str()) != 0) return wg::sysError("remove stale " + path, errno);
  return base::Error();
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<ControlSocket>> ControlSocket::claim(const std::string& path) {
  auto sa = unixAddress(path);
  if (!sa.ok()) return sa.error();
  if (auto err = checkFolder(path)) return err;
  if (auto err = clearStale(path, *sa)) return err;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return wg::sysError("socket", errno);
  mode_t old = umask(0077);
  int r = bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
  int code = errno;
  umask(old);
  if (r != 0) {
    close(fd);
    // Another node took the path between the probe and here.
    return wg::sysError("bind " + path, code);
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || listen(fd, 16) != 0) {
    code = errno;
    close(fd);
    unlink(path.c_str());
    return wg::sysError("listen " + path, code);
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(path, fd, st.st_dev, st.st_ino));
}

ControlSocket::~ControlSocket() {
  // Only the socket this node made: another node may have replaced it since.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
  close(fd_);
}

void ControlSocket::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

void RequestFramer::reset() {
  buf_.clear();
  total_ = lineBytes_ = 0;
  dropping_ = false;
}

std::vector<RequestFramer::Item> RequestFramer::feed(std::string_view in) {
  std::vector<Item> out;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view piece = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(piece.size());
    bool lineEnds = piece.back() == '\n';
    size_t lineLen = lineBytes_ + piece.size() - (lineEnds ? 1 : 0);
    total_ += piece.size();
    if (!dropping_ && (lineLen > limits_.maxLine || total_ > limits_.maxRequest)) {
      dropping_ = true;
      std::string().swap(buf_);
      out.push_back(Item{true, {}});
    }
    if (!dropping_) buf_.append(piece);
    if (!lineEnds) {
      lineBytes_ = lineLen;
      continue;
    }
    lineBytes_ = 0;
    if (lineLen == 0) {
      if (!dropping_) out.push_back(Item{false, std::move(buf_)});
      reset();
    }
  }
  return out;
}

ControlServer::ControlServer(std::unique_ptr<ControlSocket> socket, wg::Device& dev, wg::Logger log,
                             RequestLimits limits)
    : socket_(std::move(socket)), dev_(dev), log_(std::move(log)), limits_(limits) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  socket_->shutdown();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_.empty(); });
}

void ControlServer::acceptLoop() {
  for (;;) {
    int c = accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(c);
      return;
    }
    open_.insert(c);
    std::thread([this, c] { serve(c); }).detach();
  }
}

void ControlServer::serve(int fd) {
  RequestFramer framer(limits_);
  char buf[16384];
  for (bool live = true; live;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (auto& item : framer.feed(std::string_view(buf, size_t(n)))) {
      std::string reply;
      if (item.refused) {
        log_.errorf("control: refused a request longer than %d bytes or with a line longer than %d",
                    limits_.maxRequest, limits_.maxLine);
        reply = base::sprintf("errno=%d\n\n", -EIO);
      } else {
        reply = dev_.handleControlRequest(item.text);
      }
      if (!sendAll(fd, reply)) {
        live = false;
        break;
      }
    }
  }
  // Closed under the lock, so that stop never shuts a number already reused.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  close(fd);
  cv_.notify_all();
}

}  // namespace awgnode
