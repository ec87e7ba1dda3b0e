#include "platform/winsim/net_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "platform/winsim/net_internal.h"

namespace winsim {
namespace {

bool nsInode(const char* path, struct stat& st) {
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
    if (!nsInode(ref, st)) continue;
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
  if (name.empty() || name.find('/') != std::string::npos) return false;
  struct stat st {};
  std::string path = "/run/netns/" + name;
  return nsInode(path.c_str(), st) && st.st_ino == self.st_ino && st.st_dev == self.st_dev;
}

}  // namespace

unsigned long currentNetworkNamespaceInode() {
  struct stat st {};
  if (!nsInode("/proc/thread-self/ns/net", st)) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

base::Error checkNetworkNamespace() {
  struct stat self {};
  if (!nsInode("/proc/thread-self/ns/net", self))
    return base::errorf("network namespace guard: cannot read this thread's namespace: %s",
                        std::strerror(errno));
  if (base::Error e = notInitial(self)) return e;
  std::string marker = base::sprintf("%s/%d", kNetnsMarkerDir, static_cast<uint64_t>(self.st_ino));
  struct stat ms {};
  std::string name;
  if (::lstat(marker.c_str(), &ms) == 0 && S_ISREG(ms.st_mode) && ms.st_uid == 0) {
    std::ifstream in(marker);
    std::getline(in, name);
  }
  if (!isNamedNamespace(name, self))
    return base::errorf("network namespace guard: namespace %d is not marked as a test namespace",
                        static_cast<uint64_t>(self.st_ino));
  return base::Error();
}

base::Error markCurrentNetworkNamespace(const std::string& name) {
  struct stat self {};
  if (!nsInode("/proc/thread-self/ns/net", self))
    return base::errorf("mark namespace: %s", std::strerror(errno));
  if (base::Error e = notInitial(self)) return base::wrap("mark namespace", e);
  if (!isNamedNamespace(name, self))
    return base::errorf("mark namespace: this thread is not in the namespace named %q", name);
  std::error_code ec;
  std::filesystem::create_directories(kNetnsMarkerDir, ec);
  if (ec) return base::errorf("mark namespace: %s", ec.message());
  std::string path = base::sprintf("%s/%d", kNetnsMarkerDir, static_cast<uint64_t>(self.st_ino));
  std::ofstream out(path, std::ios::trunc);
  out << name << "\n";
  if (!out) return base::errorf("mark namespace: write %s failed", path);
  return base::Error();
}

base::Error unmarkNetworkNamespaceInode(unsigned long inode) {
  std::error_code ec;
  std::filesystem::remove(base::sprintf("%s/%d", kNetnsMarkerDir, static_cast<uint64_t>(inode)),
                          ec);
  if (ec) return base::errorf("unmark namespace: %s", ec.message());
  return base::Error();
}

namespace net {

base::Error namespaceCheck() {
  return checkNetworkNamespace();
}

win::DWORD guard() {
  base::Error err = checkNetworkNamespace();
  if (!err) return 0;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) std::fprintf(stderr, "winsim: %s\n", err.message().c_str());
  return win::ERROR_ACCESS_DENIED;
}

}  // namespace net
}  // namespace winsim
