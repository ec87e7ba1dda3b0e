// The kernel's sockets of the calling thread's network namespace, as the
// socket-diagnostics netlink family lists them, and the processes that hold
// them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace winsim {

struct KernelSocket {
  int family = 0;                             // AF_INET or AF_INET6
  uint8_t state = 0;                          // the kernel's TCP_* state
  std::array<uint8_t, 16> local{}, remote{};  // 4 bytes used for AF_INET
  uint16_t localPort = 0, remotePort = 0;     // host byte order
  uint32_t boundIf = 0;                       // scope of link-local addresses
  uint64_t inode = 0;                         // 0: no process holds it
};

// Every socket of protocol (IPPROTO_TCP or IPPROTO_UDP) and family; 0 or a
// positive errno.
int dumpKernelSockets(int family, int protocol, std::vector<KernelSocket>& out);

// The process holding each socket inode among those asked for, found through
// the socket:[inode] links of /proc/<pid>/fd. Of processes sharing a socket
// the lowest pid is taken. Inodes no process holds are absent.
std::unordered_map<uint64_t, pid_t> socketOwners(const std::vector<uint64_t>& inodes);

}  // namespace winsim
