#include "platform/winsim/socket_diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

namespace winsim {
namespace {

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

int onSocket(const nlmsghdr* nlh, void* data) {
  auto& out = *static_cast<std::vector<KernelSocket>*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_OK;
  const auto* m = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  KernelSocket s;
  s.family = m->idiag_family;
  s.state = m->idiag_state;
  size_t len = s.family == AF_INET ? 4 : 16;
  std::memcpy(s.local.data(), m->id.idiag_src, len);
  std::memcpy(s.remote.data(), m->id.idiag_dst, len);
  s.localPort = ntohs(m->id.idiag_sport);
  s.remotePort = ntohs(m->id.idiag_dport);
  s.boundIf = m->id.idiag_if;
  s.inode = m->idiag_inode;
  out.push_back(s);
  return MNL_CB_OK;
}

}  // namespace

int dumpKernelSockets(int family, int protocol, std::vector<KernelSocket>& out) {
  out.clear();
  std::unique_ptr<mnl_socket, MnlCloser> nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!nl) return errno;
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* req =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = static_cast<uint8_t>(family);
  req->sdiag_protocol = static_cast<uint8_t>(protocol);
  req->idiag_states = ~0u;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return errno;
  unsigned portid = mnl_socket_get_portid(nl.get());
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return errno == EINTR ? EIO : errno;
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, portid, onSocket, &out);
    if (rc == MNL_CB_STOP) return 0;
    if (rc < 0) return errno ? errno : EIO;
  }
}

namespace {

// The process ids of /proc in ascending order, so the first holder found of a
// socket is the lowest.
std::vector<long> processIds() {
  std::vector<long> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Records the sockets among wanted that pid holds, taking each out of wanted.
void collectOwned(long pid, std::unordered_set<uint64_t>& wanted,
                  std::unordered_map<uint64_t, pid_t>& owners) {
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  int dirFd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;  // gone, or not ours to look at
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::fdopendir(dirFd), ::closedir);
  if (!fds) {
    ::close(dirFd);
    return;
  }
  while (dirent* f = ::readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(dirFd, f->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) != 1 || wanted.erase(inode) == 0) continue;
    owners.emplace(inode, static_cast<pid_t>(pid));
  }
}

}  // namespace

std::unordered_map<uint64_t, pid_t> socketOwners(const std::vector<uint64_t>& inodes) {
  std::unordered_map<uint64_t, pid_t> owners;
  std::unordered_set<uint64_t> wanted(inodes.begin(), inodes.end());
  wanted.erase(0);
  if (wanted.empty()) return owners;
  for (long pid : processIds()) {
    collectOwned(pid, wanted, owners);
    if (wanted.empty()) break;
  }
  return owners;
}

}  // namespace winsim
