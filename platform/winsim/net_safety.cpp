#include "platform/winsim/net_safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/format.h"
#include "platform/win/fileapi.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/posix_errors.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace winsim {
namespace {

constexpr const char* kSelfNs = "/proc/thread-self/ns/net";

bool nsStat(const char* path, struct stat& st) {
  return ::stat(path, &st) == 0;
}

// Nil when the calling thread is provably outside the machine's initial
// namespace: it differs from the namespace of init and of the kernel's
// thread daemon (which always lives in the initial one), and at least one of
// them could be read.
base::Error notInitial(const struct stat& self) {
  bool compared = false;
  for (const char* ref : {"/proc/1/ns/net", "/proc/2/ns/net"}) {
    struct stat st {};
    if (!nsStat(ref, st)) continue;
    compared = true;
    if (st.st_ino == self.st_ino && st.st_dev == self.st_dev)
      return base::newError(
          "network namespace guard: refusing to touch the machine's initial network namespace");
  }
  if (!compared)
    return base::newError(
        "network namespace guard: cannot read the initial namespace to prove this is another one");
  return base::Error();
}

// The namespace the testbed made under this name is the calling thread's.
bool isNamedNamespace(const std::string& name, const struct stat& self) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return false;
  struct stat st {};
  std::string path = "/run/netns/" + name;
  return nsStat(path.c_str(), st) && st.st_ino == self.st_ino && st.st_dev == self.st_dev;
}

// Only root may have written what the guard trusts: the folder and the
// file are root's and writable by nobody else, and neither is a link.
bool rootOnly(const struct stat& st, mode_t type) {
  return (st.st_mode & S_IFMT) == type && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

base::Error markerDirReady(bool create) {
  if (create && ::mkdir(kNetnsMarkerDir, 0755) != 0 && errno != EEXIST)
    return base::errorf("create %s: %s", kNetnsMarkerDir, std::strerror(errno));
  struct stat st {};
  if (::lstat(kNetnsMarkerDir, &st) != 0)
    return base::errorf("%s: %s", kNetnsMarkerDir, std::strerror(errno));
  if (!rootOnly(st, S_IFDIR))
    return base::errorf("%s is not a folder that only root can write", kNetnsMarkerDir);
  return base::Error();
}

std::string markerPath(uint64_t cookie) {
  return base::sprintf("%s/%d", kNetnsMarkerDir, cookie);
}

std::string markText(const NamespaceMark& m) {
  return base::sprintf("name %s\ncookie %d\ninode %d\ndevice %d\ncreator %d %d\n", m.name, m.cookie,
                       static_cast<uint64_t>(m.inode), static_cast<uint64_t>(m.device),
                       m.creator.pid, m.creator.startTicks);
}

bool parseMark(const std::string& text, NamespaceMark& m) {
  std::istringstream in(text);
  std::string key;
  int seen = 0;
  while (in >> key) {
    if (key == "name" && in >> m.name) seen |= 1;
    if (key == "cookie" && in >> m.cookie) seen |= 2;
    if (key == "inode" && in >> m.inode) seen |= 4;
    if (key == "device" && in >> m.device) seen |= 8;
    if (key == "creator" && in >> m.creator.pid >> m.creator.startTicks) seen |= 16;
  }
  return seen == 31;
}

// The mark stored under this file name, when root wrote it.
bool readMark(const std::string& path, NamespaceMark& m) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && rootOnly(st, S_IFREG) && st.st_size < 4096) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return !text.empty() && parseMark(text, m);
}

base::Error writeMark(const NamespaceMark& m) {
  // Written aside and renamed, so a check never reads half a mark.
  std::string final = markerPath(m.cookie);
  std::string temp = base::sprintf("%s/.%d.%d.tmp", kNetnsMarkerDir, m.cookie, m.creator.pid);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::errorf("write %s: %s", temp, std::strerror(errno));
  std::string text = markText(m);
  // Readable by everyone whatever the umask: unprivileged processes of the
  // host pass the guard too.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fchmod(fd, 0644) == 0;
  int e = errno;
  ::close(fd);
  if (written && ::rename(temp.c_str(), final.c_str()) == 0) return base::Error();
  if (written) e = errno;
  ::unlink(temp.c_str());
  return base::errorf("write %s: %s", final, std::strerror(e));
}

}  // namespace

unsigned long currentNetworkNamespaceInode() {
  struct stat st {};
  if (!nsStat(kSelfNs, st)) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

base::Result<uint64_t> currentNetworkNamespaceCookie() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    return base::errorf("namespace cookie: socket: %s: %w", std::strerror(e),
                        base::winError(winErrorFromErrno(e)));
  }
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  int r = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len);
  int e = errno;
  ::close(fd);
  if (r != 0 || len != sizeof cookie || cookie == 0)
    return base::errorf("namespace cookie: %s", std::strerror(r != 0 ? e : EINVAL));
  return cookie;
}

base::Error checkNetworkNamespace() {
  struct stat self {};
  if (!nsStat(kSelfNs, self))
    return base::errorf("network namespace guard: cannot read this thread's namespace: %s",
                        std::strerror(errno));
  if (base::Error e = notInitial(self)) return e;
  auto cookie = currentNetworkNamespaceCookie();
  if (!cookie) return base::wrap("network namespace guard", cookie.error());
  NamespaceMark m;
  bool marked = !markerDirReady(false) && readMark(markerPath(*cookie), m) && m.cookie == *cookie &&
                m.inode == self.st_ino && m.device == self.st_dev && isNamedNamespace(m.name, self);
  if (!marked)
    return base::errorf("network namespace guard: namespace %d is not marked as a test namespace",
                        static_cast<uint64_t>(self.st_ino));
  return base::Error();
}

base::Result<NamespaceMark> markCurrentNetworkNamespace(const std::string& name) {
  struct stat self {};
  if (!nsStat(kSelfNs, self)) return base::errorf("mark namespace: %s", std::strerror(errno));
  if (base::Error e = notInitial(self)) return base::wrap("mark namespace", e);
  if (!isNamedNamespace(name, self))
    return base::errorf("mark namespace: this thread is not in the namespace named %q", name);
  auto cookie = currentNetworkNamespaceCookie();
  if (!cookie) return base::wrap("mark namespace", cookie.error());
  if (base::Error e = markerDirReady(true)) return base::wrap("mark namespace", e);
  NamespaceMark m;
  m.name = name;
  m.cookie = *cookie;
  m.inode = static_cast<unsigned long>(self.st_ino);
  m.device = static_cast<unsigned long>(self.st_dev);
  m.creator = currentProcessRef();
  if (base::Error e = writeMark(m)) return base::wrap("mark namespace", e);
  return m;
}

base::Error unmarkNetworkNamespace(const NamespaceMark& mark) {
  if (mark.cookie == 0) return base::newError("unmark namespace: the mark has no cookie");
  std::string path = markerPath(mark.cookie);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::errorf("unmark namespace %s: %s", mark.name, std::strerror(errno));
  return base::Error();
}

std::vector<NamespaceMark> listNetworkNamespaceMarks() {
  std::vector<NamespaceMark> marks;
  if (markerDirReady(false)) return marks;
  DIR* dir = ::opendir(kNetnsMarkerDir);
  if (!dir) return marks;
  while (dirent* e = ::readdir(dir)) {
    std::string file = e->d_name;
    if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
    NamespaceMark m;
    if (readMark(std::string(kNetnsMarkerDir) + "/" + file, m) && std::to_string(m.cookie) == file)
      marks.push_back(m);
  }
  ::closedir(dir);
  return marks;
}

namespace net {

base::Error namespaceCheck() {
  return checkNetworkNamespace();
}

win::DWORD guard() {
  base::Error err = checkNetworkNamespace();
  if (!err) return 0;
  // Refused all the same, under its true cause: a process out of
  // descriptors cannot look at its namespace.
  if (base::winErrorCode(err) == win::ERROR_TOO_MANY_OPEN_FILES) {
    return win::ERROR_NO_SYSTEM_RESOURCES;
  }
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) std::fprintf(stderr, "winsim: %s\n", err.message().c_str());
  return win::ERROR_ACCESS_DENIED;
}

}  // namespace net
}  // namespace winsim
