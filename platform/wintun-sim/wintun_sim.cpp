// The Wintun library of the simulated host: adapters are TUN devices of the
// current network namespace, sessions move packets between the device and
// rings of the requested capacity. Everything Windows-side (last error,
// handles, interface records) goes through the host table of the executable.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/wintun_abi.h"
#include "platform/winsim/wintun_host.h"

using namespace wintun_abi;

namespace {

constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorHandleEof = 38;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorBufferOverflow = 111;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorNoMoreItems = 259;
constexpr DWORD kDriverVersion = 14;  // 0.14

const TessalineWintunHost* host = nullptr;
std::atomic<WINTUN_LOGGER_CALLBACK> logger{nullptr};

__attribute__((constructor)) void findHost() {
  auto* h =
      static_cast<const TessalineWintunHost*>(dlsym(RTLD_DEFAULT, kTessalineWintunHostSymbol));
  if (h && h->version == kTessalineWintunHostVersion) host = h;
}

void setError(DWORD code) {
  if (host) host->setLastError(code);
}

// False (with the last error set) when the host is missing or refuses.
bool ready() {
  if (!host) return false;
  if (uint32_t g = host->guard()) {
    setError(g);
    return false;
  }
  return true;
}

void log(WINTUN_LOGGER_LEVEL level, const std::u16string& msg) {
  WINTUN_LOGGER_CALLBACK cb = logger.load();
  if (!cb) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  DWORD64 fileTime = static_cast<DWORD64>(ns / 100) + 116444736000000000ull;
  cb(level, fileTime, msg.c_str());
}

std::u16string wideOf(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::u16string copyName(LPCWSTR p) {
  std::u16string out;
  while (p && *p) out.push_back(*p++);
  return out;
}

int openTun(const std::string& name, std::string* assigned, bool persist) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  if (persist && ::ioctl(fd, TUNSETPERSIST, 1) < 0) {
    ::close(fd);
    return -1;
  }
  if (assigned) *assigned = ifr.ifr_name;
  return fd;
}

bool linkRunning(int s, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
}

// Wintun reports the adapter connected before the session call returns; the
// kernel raises a TUN's operational state a moment after its carrier, so the
// session waits for it (bounded; a link that never runs stays down).
void awaitLinkRunning(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!linkRunning(s, name) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(s);
}

bool setLinkUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// The driver holds what the ring holds; the kernel's TUN queue in front of
// the ring holds 500 packets by default and drops the rest of a burst that
// the ring would have taken. Sized as the ring in packets of the IPv6
// minimum MTU, so a burst a ring of the session takes is not dropped before it.
void setQueueLength(const std::string& name, DWORD ringCapacity) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_qlen = static_cast<int>(ringCapacity / 1280);
  (void)::ioctl(s, SIOCSIFTXQLEN, &ifr);
  ::close(s);
}

DWORD errnoCode(int e) {
  switch (e) {
    case ENOENT:
    case ENODEV:
      return kErrorFileNotFound;
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    case EBUSY:
    case EEXIST:
      return kErrorAlreadyExists;
    default:
      return kErrorInvalidParameter;
  }
}

struct Adapter {
  std::string kernelName;
  std::u16string alias;
  uint64_t luid = 0;
  bool created = false;  // this handle made the adapter and removes it on close
};

// Packets laid out one after another in a circular byte buffer; space comes
// back in the order it was handed out.
class Ring {
 public:
  explicit Ring(size_t capacity) : buf_(capacity) {}

  BYTE* alloc(DWORD size) {
    size_t need = (size_t{size} + 3) & ~size_t{3};
    if (entries_.empty()) head_ = tail_ = 0;
    size_t off;
    bool wrapped = !entries_.empty() && tail_ <= head_;
    if (!wrapped) {
      if (buf_.size() - tail_ >= need) {
        off = tail_;
      } else if (head_ >= need) {
        off = 0;
      } else {
        return nullptr;
      }
    } else if (head_ - tail_ >= need) {
      off = tail_;
    } else {
      return nullptr;
    }
    tail_ = off + need;
    entries_.push_back({off, size, false});
    return buf_.data() + off;
  }

  // The entry whose bytes start at p, or null.
  struct Entry {
    size_t off;
    DWORD size;
    bool done;
    bool ready = false;  // a send packet given to the driver
  };
  Entry* find(const BYTE* p) {
    for (auto& e : entries_)
      if (buf_.data() + e.off == p) return &e;
    return nullptr;
  }
  // As find, from the newest: a packet sent is most often the last allocated.
  Entry* findNewest(const BYTE* p) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (buf_.data() + it->off == p) return &*it;
    return nullptr;
  }
  // The oldest packets sent, in the order they were allocated: one allocated
  // and not yet sent holds back those after it, as the driver's ring does.
  // Entries stay where they are until finished.
  void readyRun(std::vector<Entry*>& out) {
    out.clear();
    for (auto& e : entries_) {
      if (!e.ready) break;
      out.push_back(&e);
    }
  }

  void finish(Entry* e) {
    e->done = true;
    while (!entries_.empty() && entries_.front().done) {
      auto& f = entries_.front();
      head_ = f.off + ((size_t{f.size} + 3) & ~size_t{3});
      entries_.pop_front();
    }
  }

  // The oldest entry not yet handed out by next().
  Entry* next() {
    for (auto& e : entries_)
      if (!e.done && !handed(e)) {
        handedOut_.push_back(e.off);
        return &e;
      }
    return nullptr;
  }
  void forgetHanded(size_t off) { std::erase(handedOut_, off); }
  BYTE* at(const Entry& e) { return buf_.data() + e.off; }

 private:
  bool handed(const Entry& e) const {
    for (size_t o : handedOut_)
      if (o == e.off) return true;
    return false;
  }
  std::vector<BYTE> buf_;
  size_t head_ = 0, tail_ = 0;
  std::deque<Entry> entries_;
  std::vector<size_t> handedOut_;
};

struct Session {
  Adapter* adapter;
  int fd = -1;
  int stopFd = -1;
  HANDLE readEvent = nullptr;
  // One lock a ring: the driver's two rings are independent, and a send that
  // waits on the kernel must not hold back the reader.
  std::mutex receiveMu, sendMu;
  Ring receive, send;
  bool readSignalled = false;         // under receiveMu: readEvent is set
  std::condition_variable sendReady;  // under sendMu: a packet was sent, or the end
  std::atomic<bool> ended{false};
  std::thread reader, sender;
  // The adapter's discard counters in the host, which its interface row
  // reports; null when the host keeps none.
  uint64_t* discards = nullptr;

  Session(Adapter* a, DWORD capacity) : adapter(a), receive(capacity), send(capacity) {}

  void countDiscard(size_t counter) {
    if (discards) std::atomic_ref<uint64_t>(discards[counter]).fetch_add(1);
  }

  void readLoop() {
    std::vector<BYTE> packet(WINTUN_MAX_IP_PACKET_SIZE);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
        continue;
      }
      drain(packet);
    }
  }

  // The driver's side of the send ring: the sender goes on while the kernel
  // takes its packets, as WintunSendPacket only hands a packet over.
  void sendLoop() {
    std::vector<Ring::Entry*> run;
    std::unique_lock lock(sendMu);
    for (;;) {
      sendReady.wait(lock, [&] {
        send.readyRun(run);
        return ended || !run.empty();
      });
      if (ended) return;
      lock.unlock();
      // The bytes stay in the ring until finished; the kernel takes each
      // packet as the driver would, and a refused one is dropped and counted.
      for (Ring::Entry* e : run) {
        if (::write(fd, send.at(*e), e->size) < 0) countDiscard(kTessalineWintunInboundDiscards);
      }
      lock.lock();
      for (Ring::Entry* e : run) send.finish(e);
    }
  }

  // Moves every packet the kernel holds into the ring before sleeping again,
  // as the driver fills the ring while there is room: the kernel's own queue
  // is short and drops what comes behind a full one.
  void drain(std::vector<BYTE>& packet) {
    for (;;) {
      ssize_t n = ::read(fd, packet.data(), packet.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing more for now (the descriptor does not block)
      std::lock_guard lock(receiveMu);
      BYTE* slot = receive.alloc(static_cast<DWORD>(n));
      // Ring full: the packet is dropped and counted, as the driver does.
      // Counted under the lock, so that a reader who found the ring empty
      // after the drop also finds it counted.
      if (!slot) {
        countDiscard(kTessalineWintunOutboundDiscards);
        continue;
      }
      std::memcpy(slot, packet.data(), static_cast<size_t>(n));
      if (!readSignalled) {
        readSignalled = true;
        host->eventSet(readEvent, 1);
      }
    }
  }
};

bool validCapacity(DWORD c) {
  return c >= WINTUN_MIN_RING_CAPACITY && c <= WINTUN_MAX_RING_CAPACITY && (c & (c - 1)) == 0;
}

}  // namespace

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(LPCWSTR Name, LPCWSTR TunnelType,
                                                        const GUID* RequestedGUID) {
  if (!ready()) return nullptr;
  std::u16string alias = copyName(Name), type = copyName(TunnelType);
  if (alias.empty() || alias.size() > 127 || type.empty() || type.size() > 127) {
    setError(kErrorInvalidParameter);
    return nullptr;
  }
  char existing[IFNAMSIZ];
  uint64_t luid = 0;
  if (host->findAdapter(alias.c_str(), existing, sizeof existing, &luid) == 0) {
    setError(kErrorAlreadyExists);
    return nullptr;
  }
  std::string kernelName;
  int fd = openTun("wtun%d", &kernelName, true);
  if (fd < 0) {
    setError(errnoCode(errno));
    return nullptr;
  }
  ::close(fd);
  if (uint32_t code = host->registerAdapter(kernelName.c_str(), alias.c_str(), type.c_str(),
                                            RequestedGUID, &luid)) {
    int dead = openTun(kernelName, nullptr, false);
    if (dead >= 0) {
      ::ioctl(dead, TUNSETPERSIST, 0);
      ::close(dead);
    }
    setError(code);
    return nullptr;
  }
  log(WINTUN_LOG_INFO, u"Created adapter " + alias + u" (" + wideOf(kernelName) + u")");
  return new Adapter{kernelName, alias, luid, true};
}

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(LPCWSTR Name) {
  if (!ready()) return nullptr;
  std::u16string alias = copyName(Name);
  char kernelName[IFNAMSIZ];
  uint64_t luid = 0;
  if (uint32_t code = host->findAdapter(alias.c_str(), kernelName, sizeof kernelName, &luid)) {
    setError(code);
    return nullptr;
  }
  return new Adapter{kernelName, alias, luid, false};
}

WINTUN_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE handle) {
  auto* a = static_cast<Adapter*>(handle);
  if (!a) return;
  if (a->created) {
    int fd = openTun(a->kernelName, nullptr, false);
    if (fd >= 0) {
      ::ioctl(fd, TUNSETPERSIST, 0);
      ::close(fd);  // the device goes with its last file
    }
    log(WINTUN_LOG_INFO, u"Removed adapter " + a->alias);
  }
  delete a;
}

WINTUN_EXPORT BOOL WintunDeleteDriver() {
  return 1;
}

WINTUN_EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE handle, NET_LUID* Luid) {
  auto* a = static_cast<Adapter*>(handle);
  if (a && Luid) Luid->Value = a->luid;
}

WINTUN_EXPORT DWORD WintunGetRunningDriverVersion() {
  if (!host) return 0;
  return kDriverVersion;
}

WINTUN_EXPORT void WintunSetLogger(WINTUN_LOGGER_CALLBACK NewLogger) {
  logger.store(NewLogger);
}

WINTUN_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE handle,
                                                       DWORD Capacity) {
  auto* a = static_cast<Adapter*>(handle);
  if (!a) {
    setError(kErrorInvalidHandle);
    return nullptr;
  }
  if (!ready()) return nullptr;
  if (!validCapacity(Capacity)) {
    setError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* s = new Session(a, Capacity);
  s->fd = openTun(a->kernelName, nullptr, false);
  // The reader drains the device and then waits in poll; a send never waits
  // on a TUN's queue.
  if (s->fd >= 0) ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
  if (s->fd < 0) {
    setError(errnoCode(errno));
    delete s;
    return nullptr;
  }
  setQueueLength(a->kernelName, Capacity);
  s->discards = host->discardCounters(a->luid);
  if (setLinkUp(a->kernelName)) awaitLinkRunning(a->kernelName);
  s->stopFd = eventfd(0, EFD_CLOEXEC);
  s->readEvent = host->eventCreate();
  s->reader = std::thread([s] { s->readLoop(); });
  s->sender = std::thread([s] { s->sendLoop(); });
  return s;
}

WINTUN_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE handle) {
  auto* s = static_cast<Session*>(handle);
  if (!s) return;
  {
    std::scoped_lock lock(s->receiveMu, s->sendMu);
    s->ended = true;
  }
  uint64_t one = 1;
  (void)!::write(s->stopFd, &one, sizeof one);
  s->sendReady.notify_all();
  if (s->reader.joinable()) s->reader.join();
  if (s->sender.joinable()) s->sender.join();
  ::close(s->fd);
  ::close(s->stopFd);
  host->eventSet(s->readEvent, 1);  // wake a waiter so it sees the end
  host->eventClose(s->readEvent);
  delete s;
}

WINTUN_EXPORT HANDLE WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE handle) {
  auto* s = static_cast<Session*>(handle);
  return s ? s->readEvent : nullptr;
}

WINTUN_EXPORT BYTE* WintunReceivePacket(WINTUN_SESSION_HANDLE handle, DWORD* PacketSize) {
  auto* s = static_cast<Session*>(handle);
  if (!s || !PacketSize) {
    setError(kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard lock(s->receiveMu);
  if (s->ended) {
    setError(kErrorHandleEof);
    return nullptr;
  }
  Ring::Entry* e = s->receive.next();
  if (!e) {
    s->readSignalled = false;
    host->eventSet(s->readEvent, 0);
    setError(kErrorNoMoreItems);
    return nullptr;
  }
  *PacketSize = e->size;
  return s->receive.at(*e);
}

WINTUN_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE handle, const BYTE* Packet) {
  auto* s = static_cast<Session*>(handle);
  if (!s || !Packet) return;
  std::lock_guard lock(s->receiveMu);
  if (Ring::Entry* e = s->receive.find(Packet)) {
    s->receive.forgetHanded(e->off);
    s->receive.finish(e);
  }
}

WINTUN_EXPORT BYTE* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE handle, DWORD PacketSize) {
  auto* s = static_cast<Session*>(handle);
  if (!s) {
    setError(kErrorInvalidHandle);
    return nullptr;
  }
  if (PacketSize == 0 || PacketSize > WINTUN_MAX_IP_PACKET_SIZE) {
    setError(kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard lock(s->sendMu);
  if (s->ended) {
    setError(kErrorHandleEof);
    return nullptr;
  }
  BYTE* p = s->send.alloc(PacketSize);
  if (!p) setError(kErrorBufferOverflow);
  return p;
}

WINTUN_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE handle, const BYTE* Packet) {
  auto* s = static_cast<Session*>(handle);
  if (!s || !Packet) return;
  {
    std::lock_guard lock(s->sendMu);
    Ring::Entry* e = s->send.findNewest(Packet);
    if (!e || e->ready) return;
    e->ready = true;
  }
  s->sendReady.notify_one();
}
