// Route, IP-interface and address change notifications, driven by the
// kernel's rtnetlink multicasts (which cover this process's own changes too)
// and by the host-only changes, on one thread of the host layer. Host-only
// changes reach the other processes of the host as datagrams: each process
// that listens binds an abstract socket of the namespace and lists its pid
// in the host folder.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/winsim/handle_table.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_safety.h"
#include "platform/winsim/state_store.h"

namespace winsim::net {
namespace {

enum class Kind { route, ipInterface, address };

struct Registration : KernelObject {
  const char* kind() const override { return "MibChangeNotification"; }
  Kind what;
  int family;
  void* callback;
  void* context;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  int active = 0;
};

struct Event {
  Kind what;
  win::MIB_NOTIFICATION_TYPE type;
  int family = 0;
  win::MIB_IPFORWARD_ROW2 route{};
  win::MIB_UNICASTIPADDRESS_ROW address{};
  uint64_t luid = 0;                   // ipInterface: filled on the thread
  std::shared_ptr<Registration> only;  // initial notification of one registration
};

// ---- host-only changes between the processes of one host ----

struct WireEvent {
  uint32_t magic = 0;
  uint32_t what = 0;
  int32_t type = 0;
  int32_t family = 0;
  uint64_t luid = 0;
  win::MIB_IPFORWARD_ROW2 route{};
};
constexpr uint32_t kWireMagic = 0x7e55a11e;

sockaddr_un peerAddress(pid_t pid, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "tessaline-winsim-notify." + std::to_string(pid);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: per namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

std::filesystem::path peersFolder(const std::filesystem::path& host) {
  return host / "notify";
}

// A bound socket listed in the host folder, or -1.
int openPeerSocket(std::filesystem::path& listed) {
  auto host = winsim::hostDir();
  if (!host) return -1;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  int size = 1 << 20;
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = 0;
  sockaddr_un a = peerAddress(::getpid(), len);
  std::error_code ec;
  std::filesystem::create_directories(peersFolder(*host), ec);
  listed = peersFolder(*host) / std::to_string(::getpid());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || !std::ofstream(listed)) {
    ::close(s);
    std::filesystem::remove(listed, ec);
    listed.clear();
    return -1;
  }
  return s;
}

void closePeerSocket(int& s, std::filesystem::path& listed) {
  if (s >= 0) ::close(s);
  s = -1;
  std::error_code ec;
  if (!listed.empty()) std::filesystem::remove(listed, ec);
  listed.clear();
}

// To every other listening process of this host; a peer that is gone is
// struck off, a full one misses the change (as a netlink listener would).
void broadcast(const WireEvent& w) {
  auto host = winsim::hostDir();
  if (!host) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(peersFolder(*host), ec);
  if (ec) return;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name == self || name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    socklen_t len = 0;
    sockaddr_un a = peerAddress(static_cast<pid_t>(std::stol(name)), len);
    if (::sendto(s, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                 len) < 0 &&
        (errno == ECONNREFUSED || errno == ENOENT))
      std::filesystem::remove(entry.path(), ec);
  }
  ::close(s);
}

class Dispatcher {
 public:
  void add(const std::shared_ptr<Registration>& r, bool initial) {
    std::lock_guard lock(mu_);
    regs_.push_back(r);
    if (initial) {
      Event e;
      e.what = r->what;
      e.type = win::MibInitialNotification;
      e.only = r;
      local_.push_back(std::move(e));
    }
    if (!started_) {
      started_ = true;
      if (efd_ < 0) efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // Before the registration returns, so no later change of another
      // process is missed.
      if (peer_ < 0) peer_ = openPeerSocket(peerListed_);
      std::thread t([this] { run(); });
      thread_ = t.get_id();
      t.detach();
    } else {
      wake();
    }
    if (initial) wake();
  }

  void remove(const std::shared_ptr<Registration>& r) {
    bool fromCallback = false;
    {
      std::lock_guard lock(mu_);
      std::erase(regs_, r);
      // The thread (and its socket, which keeps the namespace alive) ends
      // with the last registration.
      if (regs_.empty()) wake();
      fromCallback = std::this_thread::get_id() == thread_;
    }
    std::unique_lock lock(r->mu);
    r->cancelled = true;
    if (fromCallback) return;
    r->cv.wait(lock, [&] { return r->active == 0; });
  }

  void post(Event e) {
    std::lock_guard lock(mu_);
    if (!started_ || regs_.empty()) return;
    local_.push_back(std::move(e));
    wake();
  }

 private:
  void wake() {
    if (efd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
    }
  }

  void deliver(const Event& e) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
      std::lock_guard lock(mu_);
      if (e.only) {
        targets.push_back(e.only);
      } else {
        for (auto& r : regs_)
          if (r->what == e.what &&
              (r->family == AF_UNSPEC || e.family == 0 || r->family == e.family))
            targets.push_back(r);
      }
    }
    if (targets.empty()) return;
    win::MIB_IPINTERFACE_ROW ifRow{};
    bool haveIfRow = false;
    if (e.what == Kind::ipInterface && e.type != win::MibInitialNotification) {
      View v;
      if (loadView(v) == 0) {
        if (const IfRecord* rec = v.byLuid(e.luid); rec && hasFamily(*rec, v, e.family)) {
          fillIpInterfaceRow(*rec, v, e.family, ifRow);
          haveIfRow = true;
        }
      }
      if (!haveIfRow) {
        ifRow.Family = winFamily(e.family);
        ifRow.InterfaceLuid.Value = e.luid;
      }
    }
    for (auto& r : targets) {
      {
        std::lock_guard lock(r->mu);
        if (r->cancelled) continue;
        ++r->active;
      }
      bool initial = e.type == win::MibInitialNotification;
      switch (r->what) {
        case Kind::route: {
          win::MIB_IPFORWARD_ROW2 row = e.route;
          reinterpret_cast<win::PIPFORWARD_CHANGE_CALLBACK>(r->callback)(
              r->context, initial ? nullptr : &row, e.type);
          break;
        }
        case Kind::ipInterface: {
          win::MIB_IPINTERFACE_ROW row = ifRow;
          reinterpret_cast<win::PIPINTERFACE_CHANGE_CALLBACK>(r->callback)(
              r->context, initial ? nullptr : &row, e.type);
          break;
        }
        case Kind::address: {
          win::MIB_UNICASTIPADDRESS_ROW row = e.address;
          reinterpret_cast<win::PUNICAST_IPADDRESS_CHANGE_CALLBACK>(r->callback)(
              r->context, initial ? nullptr : &row, e.type);
          break;
        }
      }
      {
        std::lock_guard lock(r->mu);
        --r->active;
      }
      r->cv.notify_all();
    }
  }

  const IfRecord* recordOf(View& v, int index) {
    if (const IfRecord* rec = v.byIndex(static_cast<uint32_t>(index))) {
      lastKnown_[index] = *rec;
      return rec;
    }
    auto it = lastKnown_.find(index);
    return it == lastKnown_.end() ? nullptr : &it->second;
  }

  void kernelMessage(const nlmsghdr* m) {
    View v;
    if (loadView(v) != 0) return;
    for (auto& rec : v.ifs) lastKnown_[static_cast<int>(rec.ifindex)] = rec;
    switch (m->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        Route r;
        if (!parseRouteMsg(m, r) || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST) return;
        const IfRecord* rec = recordOf(v, r.oif);
        if (!rec) return;
        Event e;
        e.what = Kind::route;
        e.type = m->nlmsg_type == RTM_NEWROUTE ? win::MibAddInstance : win::MibDeleteInstance;
        e.family = r.dst.family;
        fillRouteRow(r, *rec, e.route);
        deliver(e);
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        Addr a;
        if (!parseAddrMsg(m, a)) return;
        const IfRecord* rec = recordOf(v, a.index);
        if (!rec) return;
        Event e;
        e.what = Kind::address;
        e.type = m->nlmsg_type == RTM_NEWADDR ? win::MibAddInstance : win::MibDeleteInstance;
        e.family = a.addr.family;
        fillAddressRow(a, *rec, e.address);
        deliver(e);
        return;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        Link l;
        if (!parseLinkMsg(m, l)) return;
        const IfRecord* rec = recordOf(v, l.index);
        if (!rec) return;
        bool known = seenLinks_.count(l.index) > 0;
        win::MIB_NOTIFICATION_TYPE type = m->nlmsg_type == RTM_DELLINK ? win::MibDeleteInstance
                                          : known ? win::MibParameterNotification
                                                  : win::MibAddInstance;
        if (m->nlmsg_type == RTM_DELLINK) {
          seenLinks_.erase(l.index);
        } else {
          seenLinks_.insert(l.index);
        }
        for (int f : {AF_INET, AF_INET6}) {
          Event e;
          e.what = Kind::ipInterface;
          e.type = type;
          e.family = f;
          e.luid = rec->luid;
          deliver(e);
        }
        return;
      }
      default:
        return;
    }
  }

  // Without a socket the next registration tries afresh, and no later
  // thread may be taken for this one.
  void stopped() {
    std::lock_guard lock(mu_);
    started_ = false;
    thread_ = std::thread::id();
    closePeerSocket(peer_, peerListed_);
  }

  void peerMessages() {
    WireEvent w;
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        fd = peer_;
      }
      if (fd < 0) return;
      ssize_t n = ::recv(fd, &w, sizeof w, MSG_DONTWAIT);
      if (n != static_cast<ssize_t>(sizeof w)) {
        if (n < 0) return;
        continue;
      }
      if (w.magic != kWireMagic) continue;
      Event e;
      e.what = static_cast<Kind>(w.what);
      e.type = static_cast<win::MIB_NOTIFICATION_TYPE>(w.type);
      e.family = w.family;
      e.luid = w.luid;
      e.route = w.route;
      deliver(e);
    }
  }

  void run() {
    mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
    if (!nl) return stopped();
    unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl);
      return stopped();
    }
    {
      std::vector<Link> links;
      if (nlDumpLinks(links) == 0)
        for (auto& l : links) seenLinks_.insert(l.index);
    }
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 8);
    int peerFd = -1;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (regs_.empty() && local_.empty()) {
          started_ = false;
          thread_ = std::thread::id();
          closePeerSocket(peer_, peerListed_);
          break;
        }
        peerFd = peer_;
      }
      pollfd fds[3] = {{mnl_socket_get_fd(nl), POLLIN, 0}, {efd_, POLLIN, 0}, {peerFd, POLLIN, 0}};
      if (::poll(fds, peerFd >= 0 ? 3 : 2, -1) < 0) continue;
      if (peerFd >= 0 && (fds[2].revents & POLLIN)) peerMessages();
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(efd_, &n, sizeof n);
        for (;;) {
          Event e;
          {
            std::lock_guard lock(mu_);
            if (local_.empty()) break;
            e = std::move(local_.front());
            local_.pop_front();
          }
          deliver(e);
        }
      }
      if (fds[0].revents & POLLIN) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n <= 0) continue;  // ENOBUFS: some messages were lost; go on
        int len = static_cast<int>(n);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len);
             m = mnl_nlmsg_next(m, &len))
          kernelMessage(m);
      }
    }
    mnl_socket_close(nl);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Registration>> regs_;
  std::deque<Event> local_;
  bool started_ = false;
  int efd_ = -1;
  std::thread::id thread_;            // the running thread, under mu_
  int peer_ = -1;                     // under mu_
  std::filesystem::path peerListed_;  // under mu_
  std::map<int, IfRecord> lastKnown_;
  std::set<int> seenLinks_;
};

// One dispatcher per network namespace, as each host is one namespace.
struct Dispatchers {
  std::mutex mu;
  std::map<unsigned long, Dispatcher*> byNamespace;  // never freed: threads may still use them
};
std::atomic<Dispatchers*> dispatchers{nullptr};
std::once_flag dispatchersOnce;

Dispatchers& theDispatchers() {
  std::call_once(dispatchersOnce, [] {
    // A forked child has no notification threads: it starts afresh at its
    // first use. The handler itself allocates nothing, since another thread
    // of the parent may have held the allocator's lock at the fork.
    pthread_atfork(nullptr, nullptr, [] { dispatchers.store(nullptr, std::memory_order_relaxed); });
  });
  Dispatchers* current = dispatchers.load(std::memory_order_acquire);
  if (current) return *current;
  auto* fresh = new Dispatchers;
  if (dispatchers.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *current;
}

Dispatcher& theDispatcher() {
  Dispatchers& all = theDispatchers();
  unsigned long ns = currentNetworkNamespaceInode();
  std::lock_guard lock(all.mu);
  Dispatcher*& d = all.byNamespace[ns];
  if (!d) d = new Dispatcher;
  return *d;
}

win::NETIO_STATUS registerCallback(Kind what, win::ADDRESS_FAMILY family, void* cb, void* ctx,
                                   win::BOOLEAN initial, win::HANDLE* handle) {
  if (!cb || !handle) return win::ERROR_INVALID_PARAMETER;
  int f = normFamily(family);
  if (f < 0) return win::ERROR_INVALID_PARAMETER;
  if (win::DWORD g = guard()) return g;
  auto r = std::make_shared<Registration>();
  r->what = what;
  r->family = f;
  r->callback = cb;
  r->context = ctx;
  *handle = insertHandle(r);
  theDispatcher().add(r, initial != 0);
  return win::ERROR_SUCCESS;
}

}  // namespace

void postRouteEvent(LocalEvent kind, const win::MIB_IPFORWARD_ROW2& row) {
  Event e;
  e.what = Kind::route;
  e.type = kind == LocalEvent::routeAdded ? win::MibAddInstance : win::MibDeleteInstance;
  e.family = normFamily(row.DestinationPrefix.Prefix.si_family);
  e.route = row;
  WireEvent w;
  w.magic = kWireMagic;
  w.what = static_cast<uint32_t>(e.what);
  w.type = e.type;
  w.family = e.family;
  w.route = row;
  theDispatcher().post(std::move(e));
  broadcast(w);
}

void postInterfaceEvent(uint64_t luid, int family) {
  Event e;
  e.what = Kind::ipInterface;
  e.type = win::MibParameterNotification;
  e.family = family;
  e.luid = luid;
  WireEvent w;
  w.magic = kWireMagic;
  w.what = static_cast<uint32_t>(e.what);
  w.type = e.type;
  w.family = family;
  w.luid = luid;
  theDispatcher().post(std::move(e));
  broadcast(w);
}

}  // namespace winsim::net

namespace win {

using namespace winsim::net;

NETIO_STATUS NotifyRouteChange2(ADDRESS_FAMILY AddressFamily, PIPFORWARD_CHANGE_CALLBACK Callback,
                                PVOID CallerContext, BOOLEAN InitialNotification,
                                HANDLE* NotificationHandle) {
  return registerCallback(Kind::route, AddressFamily, reinterpret_cast<void*>(Callback),
                          CallerContext, InitialNotification, NotificationHandle);
}

NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback,
                                     PVOID CallerContext, BOOLEAN InitialNotification,
                                     HANDLE* NotificationHandle) {
  return registerCallback(Kind::ipInterface, Family, reinterpret_cast<void*>(Callback),
                          CallerContext, InitialNotification, NotificationHandle);
}

NETIO_STATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family,
                                          PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                          PVOID CallerContext, BOOLEAN InitialNotification,
                                          HANDLE* NotificationHandle) {
  return registerCallback(Kind::address, Family, reinterpret_cast<void*>(Callback), CallerContext,
                          InitialNotification, NotificationHandle);
}

NETIO_STATUS CancelMibChangeNotify2(HANDLE NotificationHandle) {
  auto r = winsim::lookupHandleAs<Registration>(NotificationHandle);
  if (!r) return ERROR_INVALID_HANDLE;
  theDispatcher().remove(r);
  winsim::removeHandle(NotificationHandle);
  return ERROR_SUCCESS;
}

}  // namespace win
