#include "platform/winsim/adapter_discards.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/winsim/state_store.h"
#include "platform/winsim/wintun_host.h"

namespace winsim::net {
namespace {

constexpr size_t kCountersSize = sizeof(uint64_t) * kTessalineWintunDiscardCounters;

// The counter files this process mapped, by LUID. A mapping stays for the
// process's life: the session that counts into it holds its address.
class MappedCounters {
 public:
  // create: make the file when missing, as the counting driver does; a
  // reader finds nothing to map until then.
  uint64_t* get(uint64_t luid, bool create) {
    std::lock_guard lock(mu_);
    if (auto it = mapped_.find(luid); it != mapped_.end()) return it->second;
    uint64_t* p = map(luid, create);
    if (p) mapped_[luid] = p;
    return p;
  }

 private:
  static uint64_t* map(uint64_t luid, bool create) {
    auto host = hostDir();
    if (!host) return nullptr;
    std::filesystem::path folder = *host / "wintun";
    std::error_code ec;
    if (create) std::filesystem::create_directories(folder, ec);
    std::string path = (folder / (std::to_string(luid) + ".discards")).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    bool sized = create ? ::ftruncate(fd, kCountersSize) == 0
                        : ::fstat(fd, &st) == 0 && st.st_size >= off_t(kCountersSize);
    void* p = sized ? ::mmap(nullptr, kCountersSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
  }

  std::mutex mu_;
  std::map<uint64_t, uint64_t*> mapped_;
};

// Never destroyed: a session still running while the process exits counts
// into its mapping up to the end.
MappedCounters& mappedCounters() {
  static MappedCounters* m = new MappedCounters;
  return *m;
}

uint64_t load(uint64_t& counter) {
  return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}

}  // namespace

uint64_t* adapterDiscardCounters(uint64_t luid) {
  return mappedCounters().get(luid, true);
}

AdapterDiscards adapterDiscards(uint64_t luid) {
  uint64_t* c = mappedCounters().get(luid, false);
  if (!c) return {};
  return {load(c[kTessalineWintunOutboundDiscards]), load(c[kTessalineWintunInboundDiscards])};
}

}  // namespace winsim::net
