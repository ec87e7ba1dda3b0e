// The guard every network call of the simulated host passes first: it runs
// only in a network namespace that the testbed or a test created and marked,
// never in the machine's own (initial) one.
#pragma once

#include <string>

#include "base/error.h"

namespace winsim {

// Folder of the markers: one file per marked namespace, named by the inode
// of the namespace and holding its name.
inline constexpr const char* kNetnsMarkerDir = "/run/tessaline-netns";

// Nil when the calling thread's network namespace is marked and is not the
// initial one.
base::Error checkNetworkNamespace();

// Marks the calling thread's current namespace, which must be the one made
// under that name in /run/netns (refused in the initial one); and removes a
// mark.
base::Error markCurrentNetworkNamespace(const std::string& name);
base::Error unmarkNetworkNamespaceInode(unsigned long inode);

// Inode of the calling thread's network namespace (0 when unreadable).
unsigned long currentNetworkNamespaceInode();

}  // namespace winsim
