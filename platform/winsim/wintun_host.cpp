// The host side of the simulated Wintun library.
#include "platform/winsim/wintun_host.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/utf16.h"
#include "platform/winsim/adapter_discards.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/net_internal.h"

namespace winsim {
namespace {

class ManualEvent : public KernelObject {
 public:
  const char* kind() const override { return "WintunReadEvent"; }
  win::DWORD tryWait() override {
    std::lock_guard lock(mu_);
    return signalled_ ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT;
  }
  win::DWORD wait(win::DWORD ms) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return signalled_; };
    if (ms == win::INFINITE) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
      return win::WAIT_TIMEOUT;
    }
    return win::WAIT_OBJECT_0;
  }
  void set(bool on) {
    {
      std::lock_guard lock(mu_);
      signalled_ = on;
    }
    if (on) {
      cv_.notify_all();
      objectSignalled();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

void hostSetLastError(uint32_t code) {
  win::SetLastError(code);
}
uint32_t hostGetLastError() {
  return win::GetLastError();
}
uint32_t hostGuard() {
  return net::guard();
}

void* hostEventCreate() {
  return insertHandle(std::make_shared<ManualEvent>());
}
void hostEventSet(void* h, int on) {
  if (auto e = lookupHandleAs<ManualEvent>(h)) e->set(on != 0);
}
void hostEventClose(void* h) {
  removeHandle(h);
}

uint32_t hostRegisterAdapter(const char* kernelName, const char16_t* alias,
                             const char16_t* tunnelType, const win::GUID* requested,
                             uint64_t* luid) {
  std::u16string a;
  for (const char16_t* p = alias; p && *p; ++p) a.push_back(*p);
  std::u16string t;
  for (const char16_t* p = tunnelType; p && *p; ++p) t.push_back(*p);
  return net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.isVirtual || r.kernelName != kernelName) continue;
      std::string alias8, type8;
      alias8 = base::fromUtf16(a);
      type8 = base::fromUtf16(t);
      r.alias = alias8;
      r.description = type8 + " Tunnel";
      r.type = win::IF_TYPE_PROP_VIRTUAL;
      r.tunnelType = 0;
      r.hardware = false;
      r.wintun = true;
      r.wintunTunnelType = type8;
      r.guid = requested ? net::guidString(*requested) : net::newGuidString();
      r.networkGuid.clear();
      r.metric4 = r.metric6 = net::automaticMetric(r);
      *luid = r.luid;
      return 0;
    }
    return win::ERROR_FILE_NOT_FOUND;
  });
}

uint32_t hostFindAdapter(const char16_t* alias, char* kernelName, size_t size, uint64_t* luid) {
  std::u16string a;
  for (const char16_t* p = alias; p && *p; ++p) a.push_back(*p);
  net::View v;
  if (win::DWORD e = net::loadView(v)) return e;
  for (auto& r : v.ifs) {
    if (!r.wintun || r.isVirtual) continue;
    if (net::wide(r.alias) != a) continue;
    if (r.kernelName.size() + 1 > size) return win::ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(kernelName, r.kernelName.c_str(), r.kernelName.size() + 1);
    *luid = r.luid;
    return 0;
  }
  return win::ERROR_FILE_NOT_FOUND;
}

uint64_t* hostDiscardCounters(uint64_t luid) {
  return net::adapterDiscardCounters(luid);
}

}  // namespace
}  // namespace winsim

extern "C" {
// Found by the Wintun library of the host with dlsym; the executable exports it.
extern const TessalineWintunHost tessaline_winsim_wintun_host;
__attribute__((used)) const TessalineWintunHost tessaline_winsim_wintun_host = {
    kTessalineWintunHostVersion, winsim::hostSetLastError,    winsim::hostGetLastError,
    winsim::hostGuard,           winsim::hostEventCreate,     winsim::hostEventSet,
    winsim::hostEventClose,      winsim::hostRegisterAdapter, winsim::hostFindAdapter,
    winsim::hostDiscardCounters,
};
}
