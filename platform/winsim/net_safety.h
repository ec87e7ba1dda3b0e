// The guard every network call of the simulated host passes first: it runs
// only in a network namespace that the testbed or a test created and marked,
// never in the machine's own (initial) one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/winsim/process_identity.h"

namespace winsim {

// Folder of the markers: a root-owned folder with one root-owned file per
// marked namespace.
inline constexpr const char* kNetnsMarkerDir = "/run/tessaline-netns";

// A mark names the namespace by its name under /run/netns and by its cookie:
// the kernel's identity of one namespace, never handed out again during a
// boot. Inode numbers come back at once, so a mark made for an inode alone
// would be honoured for a later namespace, and its removal could take a
// younger namespace's mark with it.
struct NamespaceMark {
  std::string name;
  uint64_t cookie = 0;
  unsigned long inode = 0;
  unsigned long device = 0;
  // The process that made the mark.
  ProcessRef creator;
};

// Nil when the calling thread's network namespace is marked and is not the
// initial one.
base::Error checkNetworkNamespace();

// Marks the calling thread's current namespace, which must be the one made
// under that name in /run/netns (refused in the initial one).
base::Result<NamespaceMark> markCurrentNetworkNamespace(const std::string& name);
// Removes exactly that mark (none at all is no error); never another
// namespace's, whatever inode it has.
base::Error unmarkNetworkNamespace(const NamespaceMark& mark);
// Every mark as recorded; unreadable or foreign files are left out.
std::vector<NamespaceMark> listNetworkNamespaceMarks();

// Inode of the calling thread's network namespace (0 when unreadable).
unsigned long currentNetworkNamespaceInode();
// Cookie of the calling thread's network namespace.
base::Result<uint64_t> currentNetworkNamespaceCookie();

}  // namespace winsim
