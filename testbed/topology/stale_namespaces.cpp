#include "testbed/topology/stale_namespaces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/winsim/net_safety.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed {
namespace {

constexpr const char* kNamespacePrefixes[] = {"tslc", "tsli", "tsln"};
constexpr const char* kHostDirPrefix = "tsl-host";

bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

bool gone(const std::optional<winsim::ProcessRef>& creator) {
  return creator && !winsim::processAlive(*creator);
}

void removeNamespace(const std::string& name) {
  // Unmarked first: a namespace that outlives a failed delete is refused,
  // never left marked.
  for (const auto& m : winsim::listNetworkNamespaceMarks())
    if (m.name == name) (void)winsim::unmarkNetworkNamespace(m);
  (void)runCommand({"ip", "netns", "del", name});
}

// The mark's namespace is no longer the one under its name.
bool markOrphaned(const winsim::NamespaceMark& m) {
  struct stat st {};
  if (::stat(("/run/netns/" + m.name).c_str(), &st) != 0) return true;
  return st.st_ino != m.inode || st.st_dev != m.device;
}

void reapNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    for (const char* prefix : kNamespacePrefixes)
      if (gone(creatorOf(name, prefix))) removeNamespace(name);
  }
  for (const auto& m : winsim::listNetworkNamespaceMarks())
    if (!winsim::processAlive(m.creator) && markOrphaned(m))
      (void)winsim::unmarkNetworkNamespace(m);
}

// Removes a folder that reapers of suites running beside may be removing too.
// Each first moves it into a folder of its own, under this process's name, so
// one alone deletes it: two deleting the same tree fail on each other's
// removals and can both leave it behind. The folder's name is gone once any
// reaper has passed it; what a reaper killed mid-way leaves goes with its own.
void removeClaimed(const std::filesystem::path& folder, const char* prefix) {
  std::string claim = (folder.parent_path() / (ownedName(prefix, 0) + "-reap-XXXXXX")).string();
  std::error_code rm;
  // remove_all takes a link itself, never what it points to.
  if (!::mkdtemp(claim.data())) {
    std::filesystem::remove_all(folder, rm);
    return;
  }
  // Gone already: another reaper took it.
  if (::rename(folder.c_str(), (claim + "/taken").c_str()) != 0 && errno != ENOENT)
    std::filesystem::remove_all(folder, rm);
  std::filesystem::remove_all(claim, rm);
}

// The per-namespace resolv.conf folders under /etc/netns of gone creators.
void reapResolvConfs() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", ec)) {
    std::string name = entry.path().filename().string();
    for (const char* prefix : kNamespacePrefixes) {
      if (gone(creatorOf(name, prefix))) removeClaimed(entry.path(), prefix);
    }
  }
}

void reapHostDirs() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    std::string name = entry.path().filename().string();
    if (!gone(creatorOf(name, kHostDirPrefix))) continue;
    // Only a folder of root's own, never through a link.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    removeClaimed(entry.path(), kHostDirPrefix);
  }
}

}  // namespace

std::string ownedName(const std::string& prefix, int n) {
  winsim::ProcessRef self = winsim::currentProcessRef();
  return base::sprintf("%s-%d-%d-%d", prefix, self.pid, self.startTicks, n);
}

std::optional<winsim::ProcessRef> creatorOf(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
      name[prefix.size()] != '-')
    return std::nullopt;
  size_t pidStart = prefix.size() + 1;
  size_t pidEnd = name.find('-', pidStart);
  if (pidEnd == std::string::npos) return std::nullopt;
  size_t startEnd = name.find('-', pidEnd + 1);
  if (startEnd == std::string::npos || startEnd + 1 >= name.size()) return std::nullopt;
  std::string pid = name.substr(pidStart, pidEnd - pidStart);
  std::string start = name.substr(pidEnd + 1, startEnd - pidEnd - 1);
  if (!allDigits(pid) || !allDigits(start) || pid.size() > 9) return std::nullopt;
  winsim::ProcessRef ref{std::stoi(pid), std::stoull(start)};
  if (ref.pid <= 0) return std::nullopt;
  return ref;
}

void reapStale() {
  reapNamespaces();
  reapResolvConfs();
  reapHostDirs();
}

}  // namespace tessaline::testbed
