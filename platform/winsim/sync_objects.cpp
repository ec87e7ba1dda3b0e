#include "platform/winsim/sync_objects.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/security_descriptor.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

using clock = std::chrono::steady_clock;
using win::DWORD;

constexpr const char* kDoc = "sync_objects";
// Longest sleep before a waiter looks again without being woken: owners are
// threads, and the end of a thread wakes nobody.
constexpr int kRecheckMs = 100;

int currentTid() {
  return static_cast<int>(::syscall(SYS_gettid));
}

std::optional<ProcessRef> parseKey(const std::string& key) {
  ProcessRef p;
  unsigned long long start = 0;
  if (std::sscanf(key.c_str(), "%d:%llu", &p.pid, &start) != 2) return std::nullopt;
  p.startTicks = start;
  return p;
}

// Drops holders that have ended and objects nobody holds any more.
bool prune(nlohmann::json& doc) {
  bool changed = false;
  for (auto it = doc.begin(); it != doc.end();) {
    auto& holders = (*it)["holders"];
    if (holders.is_object()) {
      for (auto h = holders.begin(); h != holders.end();) {
        auto ref = parseKey(h.key());
        if (!ref || !processAlive(*ref)) {
          h = holders.erase(h);
          changed = true;
        } else {
          ++h;
        }
      }
    }
    if (!holders.is_object() || holders.empty()) {
      it = doc.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// Runs fn on the named-object document under the host lock and writes it
// back only when something changed, so that idle waiters wake nobody.
bool withObjects(const std::function<void(nlohmann::json& doc, bool& changed)>& fn) {
  base::Error err = withHostLock([&]() -> base::Error {
    auto doc = readState(kDoc);
    if (!doc) return doc.error();
    bool changed = prune(*doc);
    fn(*doc, changed);
    if (!changed) return base::Error();
    return updateState(kDoc, [&](nlohmann::json& d) -> base::Error {
      d = std::move(*doc);
      return base::Error();
    });
  });
  return !err;
}

// ---------------------------------------------------------------------------
// Objects without a name live in this process only.

class LocalEvent final : public KernelObject {
 public:
  LocalEvent(bool manual, bool signaled) : manual_(manual), signaled_(signaled) {}
  const char* kind() const override { return "event"; }

  DWORD tryWait() override {
    std::lock_guard lock(mu_);
    return consumeLocked() ? win::WAIT_OBJECT_0 : win::WAIT_TIMEOUT;
  }

  DWORD wait(DWORD ms) override {
    std::unique_lock lock(mu_);
    if (ms == win::INFINITE) {
      cv_.wait(lock, [&] { return signaled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return signaled_; })) {
      return win::WAIT_TIMEOUT;
    }
    consumeLocked();
    return win::WAIT_OBJECT_0;
  }

  void set() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    if (manual_) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
    objectSignalled();
  }
  void reset() {
    std::lock_guard lock(mu_);
    signaled_ = false;
  }

 private:
  bool consumeLocked() {
    if (!signaled_) return false;
    if (!manual_) signaled_ = false;
    return true;
  }

  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_;
};

class LocalMutex final : public KernelObject {
 public:
  explicit LocalMutex(bool owned) {
    if (owned) {
      owner_ = currentTid();
      count_ = 1;
    }
  }
  const char* kind() const override { return "mutex"; }

  DWORD tryWait() override {
    std::lock_guard lock(mu_);
    return acquireLocked();
  }

  DWORD wait(DWORD ms) override {
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mu_);
    for (;;) {
      DWORD r = acquireLocked();
      if (r != win::WAIT_TIMEOUT || ms == 0) return r;
      auto slice = std::chrono::milliseconds(kRecheckMs);
      if (ms != win::INFINITE) {
        auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) return win::WAIT_TIMEOUT;
        if (left < slice)
          slice = std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                  std::chrono::milliseconds(1);
      }
      cv_.wait_for(lock, slice);
    }
  }

  bool release() {
    {
      std::lock_guard lock(mu_);
      if (owner_ != currentTid() || count_ == 0) return false;
      if (--count_ == 0) owner_ = 0;
    }
    cv_.notify_one();
    objectSignalled();
    return true;
  }

 private:
  DWORD acquireLocked() {
    int self = currentTid();
    if (count_ > 0 && owner_ == self) {
      ++count_;
      return win::WAIT_OBJECT_0;
    }
    bool abandoned = count_ > 0 && !threadAlive(static_cast<int>(::getpid()), owner_);
    if (count_ > 0 && !abandoned) return win::WAIT_TIMEOUT;
    owner_ = self;
    count_ = 1;
    return abandoned ? win::WAIT_ABANDONED : win::WAIT_OBJECT_0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int owner_ = 0;
  uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Named objects: their state is a record of the host's named-object document.

class NamedObject : public KernelObject, public Securable {
 public:
  NamedObject(std::string key, DWORD access) : key_(std::move(key)), access_(access) {}
  ~NamedObject() override {
    std::string self = currentProcessRef().key();
    withObjects([&](nlohmann::json& doc, bool& changed) {
      auto it = doc.find(key_);
      if (it == doc.end()) return;
      auto& holders = (*it)["holders"];
      auto h = holders.find(self);
      if (h == holders.end()) return;
      int64_t n = h->get<int64_t>() - 1;
      if (n > 0) {
        *h = n;
      } else {
        holders.erase(h);
        if (holders.empty()) doc.erase(it);
      }
      changed = true;
    });
  }

  std::optional<std::string> securityDescriptorText() const override {
    std::optional<std::string> text;
    withObjects([&](nlohmann::json& doc, bool&) {
      auto it = doc.find(key_);
      if (it != doc.end()) text = it->value("sddl", std::string());
    });
    return text;
  }

  uint16_t defaultedControl() const override {
    uint16_t bits = 0;
    withObjects([&](nlohmann::json& doc, bool&) {
      auto it = doc.find(key_);
      if (it != doc.end()) bits = it->value("defaulted", uint16_t{0}) & kDefaultedControl;
    });
    return bits;
  }

  DWORD wait(DWORD ms) override {
    if (!(access_ & win::SYNCHRONIZE)) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return win::WAIT_FAILED;
    }
    return waitForHostChange(ms, [&](std::optional<int>& blocker) { return attempt(blocker); });
  }
  DWORD tryWait() override {
    if (!(access_ & win::SYNCHRONIZE)) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return win::WAIT_FAILED;
    }
    std::optional<int> blocker;
    return attempt(blocker);
  }

 protected:
  virtual DWORD attempt(std::optional<int>& blocker) = 0;

  // Runs fn on this object's record; WAIT_FAILED when the record is gone.
  DWORD onRecord(const std::function<DWORD(nlohmann::json& rec, bool& changed)>& fn) {
    DWORD r = win::WAIT_FAILED;
    bool ok = withObjects([&](nlohmann::json& doc, bool& changed) {
      auto it = doc.find(key_);
      if (it == doc.end()) return;
      r = fn(*it, changed);
    });
    if (!ok) r = win::WAIT_FAILED;
    if (r == win::WAIT_FAILED) win::SetLastError(win::ERROR_INVALID_HANDLE);
    return r;
  }

  const std::string key_;
  const DWORD access_;
};

class NamedMutex final : public NamedObject {
 public:
  using NamedObject::NamedObject;
  const char* kind() const override { return "mutex"; }

  bool release() {
    ProcessRef self = currentProcessRef();
    int tid = currentTid();
    DWORD r = onRecord([&](nlohmann::json& rec, bool& changed) -> DWORD {
      auto& owner = rec["owner"];
      if (!owner.is_object() || owner.value("pid", 0) != self.pid ||
          owner.value("start", uint64_t{0}) != self.startTicks || owner.value("tid", 0) != tid)
        return win::ERROR_NOT_OWNER;
      int64_t count = owner.value("count", int64_t{1}) - 1;
      if (count > 0) {
        owner["count"] = count;
      } else {
        owner = nullptr;
      }
      changed = true;
      return win::ERROR_SUCCESS;
    });
    if (r == win::ERROR_SUCCESS) return true;
    if (r != win::WAIT_FAILED) win::SetLastError(r);
    return false;
  }

 protected:
  DWORD attempt(std::optional<int>& blocker) override {
    ProcessRef self = currentProcessRef();
    int tid = currentTid();
    return onRecord([&](nlohmann::json& rec, bool& changed) -> DWORD {
      auto& owner = rec["owner"];
      bool abandoned = false;
      if (owner.is_object()) {
        ProcessRef holder{owner.value("pid", 0), owner.value("start", uint64_t{0})};
        int holderTid = owner.value("tid", 0);
        if (holder == self && holderTid == tid) {
          owner["count"] = owner.value("count", int64_t{1}) + 1;
          changed = true;
          return win::WAIT_OBJECT_0;
        }
        if (processAlive(holder) && threadAlive(holder.pid, holderTid)) {
          blocker = holder.pid;
          return win::WAIT_TIMEOUT;
        }
        abandoned = true;
      }
      owner = {{"pid", self.pid}, {"start", self.startTicks}, {"tid", tid}, {"count", 1}};
      changed = true;
      return abandoned ? win::WAIT_ABANDONED : win::WAIT_OBJECT_0;
    });
  }
};

class NamedEvent final : public NamedObject {
 public:
  using NamedObject::NamedObject;
  const char* kind() const override { return "event"; }

  bool setState(bool signaled) {
    if (!(access_ & win::EVENT_MODIFY_STATE)) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return false;
    }
    DWORD r = onRecord([&](nlohmann::json& rec, bool& changed) -> DWORD {
      if (rec.value("signaled", false) != signaled) {
        rec["signaled"] = signaled;
        changed = true;
      }
      return win::ERROR_SUCCESS;
    });
    return r == win::ERROR_SUCCESS;
  }

 protected:
  DWORD attempt(std::optional<int>&) override {
    return onRecord([&](nlohmann::json& rec, bool& changed) -> DWORD {
      if (!rec.value("signaled", false)) return win::WAIT_TIMEOUT;
      if (!rec.value("manual", false)) {
        rec["signaled"] = false;
        changed = true;
      }
      return win::WAIT_OBJECT_0;
    });
  }
};

// The document key of a name: "global\<name>" or "local\<session>\<name>",
// folded to lower case as object names compare without case.
std::optional<std::string> objectKey(win::LPCWSTR name) {
  if (!name || !*name) return std::nullopt;
  std::string text = base::fromUtf16(name);
  if (base::winpath::hasPrefixFold(text, "Global\\")) {
    return "global\\" + base::winpath::toLower(text.substr(7));
  }
  if (base::winpath::hasPrefixFold(text, "Local\\")) text = text.substr(6);
  return "local\\" + std::to_string(currentSessionId()) + "\\" + base::winpath::toLower(text);
}

struct OpenRequest {
  const char* type;
  const GenericMapping* mapping;
  DWORD access;
  bool create;
  const win::SECURITY_ATTRIBUTES* attributes = nullptr;
  nlohmann::json initial;  // fields of a new record
};

// Creates or opens the named record. Returns false with the last error set.
bool openNamed(const std::string& key, const OpenRequest& req, bool& existed) {
  SecurityDescriptor sd;
  DWORD error = 0;
  if (req.create && !objectDescriptor(req.attributes, *req.mapping, sd, error)) {
    win::SetLastError(error);
    return false;
  }
  Caller caller = currentCaller();
  std::string self = currentProcessRef().key();
  error = win::ERROR_SUCCESS;
  existed = false;
  bool ok = withObjects([&](nlohmann::json& doc, bool& changed) {
    auto it = doc.find(key);
    if (it == doc.end()) {
      if (!req.create) {
        error = win::ERROR_FILE_NOT_FOUND;
        return;
      }
      nlohmann::json rec = req.initial;
      rec["type"] = req.type;
      rec["sddl"] = toSddl(sd);
      if (uint16_t d = sd.control & kDefaultedControl) rec["defaulted"] = d;
      rec["holders"] = {{self, 1}};
      doc[key] = std::move(rec);
      changed = true;
      return;
    }
    existed = true;
    if (it->value("type", std::string()) != req.type) {
      error = win::ERROR_INVALID_HANDLE;
      return;
    }
    SecurityDescriptor stored;
    DWORD parseError = 0;
    if (!parseSddl(it->value("sddl", std::string()), stored, parseError) ||
        !accessAllowed(stored, req.access, *req.mapping, caller)) {
      error = win::ERROR_ACCESS_DENIED;
      return;
    }
    auto& holders = (*it)["holders"];
    holders[self] = holders.value(self, int64_t{0}) + 1;
    changed = true;
  });
  if (!ok) error = win::ERROR_PATH_NOT_FOUND;  // no host state to keep the name in
  win::SetLastError(error);
  return error == win::ERROR_SUCCESS;
}

// Reads the pending change events; true when none of them touched the
// documents that kernel objects live in.
bool otherDocumentsOnly(int watch) {
  alignas(inotify_event) char buf[4096];
  bool relevant = false;
  for (;;) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      if (name == "sync_objects.json" || name == "pipes.json" || (ev->mask & IN_Q_OVERFLOW))
        relevant = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return !relevant;
}

}  // namespace

win::DWORD waitForHostChange(win::DWORD ms,
                             const std::function<win::DWORD(std::optional<int>&)>& attempt) {
  auto dir = hostDir();
  int watch = -1;
  if (dir) {
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Documents are replaced by a rename; only that is a change worth a look
    // (every access also closes the lock file, which must wake nobody).
    if (watch >= 0 && ::inotify_add_watch(watch, (*dir / "state").c_str(), IN_MOVED_TO) < 0) {
      ::close(watch);
      watch = -1;
    }
  }
  auto deadline = clock::now() + std::chrono::milliseconds(ms);
  DWORD result = win::WAIT_TIMEOUT;
  for (;;) {
    std::optional<int> blocker;
    result = attempt(blocker);
    if (result != win::WAIT_TIMEOUT || ms == 0) break;
    int slice = kRecheckMs;
    if (ms != win::INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) break;
      slice = static_cast<int>(std::min<int64_t>(slice, left.count() + 1));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (watch >= 0) fds[n++] = {watch, POLLIN, 0};
    int pidfd = blocker ? static_cast<int>(::syscall(SYS_pidfd_open, *blocker, 0)) : -1;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    for (;;) {
      int ready = ::poll(fds, n, watch >= 0 ? slice : std::min(slice, 10));
      if (ready <= 0 || (pidfd >= 0 && fds[n - 1].revents)) break;
      if (!otherDocumentsOnly(watch)) break;
      // Only unrelated documents changed: sleep on for the rest of the slice.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (ms != win::INFINITE && left.count() <= 0) break;
    }
    if (pidfd >= 0) ::close(pidfd);
  }
  if (watch >= 0) ::close(watch);
  return result;
}

bool setEventHandle(win::HANDLE event) {
  return win::SetEvent(event) == win::TRUE;
}
bool resetEventHandle(win::HANDLE event) {
  return win::ResetEvent(event) == win::TRUE;
}

}  // namespace winsim

namespace win {

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  auto key = winsim::objectKey(name);
  if (!key) {
    SetLastError(ERROR_SUCCESS);
    return winsim::insertHandle(std::make_shared<winsim::LocalMutex>(initialOwner != FALSE));
  }
  winsim::OpenRequest req{"mutex", &winsim::kMutexMapping, MUTEX_ALL_ACCESS, true, attributes, {}};
  if (initialOwner) {
    auto self = winsim::currentProcessRef();
    req.initial["owner"] = {
        {"pid", self.pid}, {"start", self.startTicks}, {"tid", winsim::currentTid()}, {"count", 1}};
  }
  bool existed = false;
  if (!winsim::openNamed(*key, req, existed)) return nullptr;
  HANDLE h = winsim::insertHandle(std::make_shared<winsim::NamedMutex>(*key, MUTEX_ALL_ACCESS));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  auto key = winsim::objectKey(name);
  if (!key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winsim::OpenRequest req{"mutex", &winsim::kMutexMapping, access, false, nullptr, {}};
  bool existed = false;
  if (!winsim::openNamed(*key, req, existed)) return nullptr;
  return winsim::insertHandle(std::make_shared<winsim::NamedMutex>(
      *key, winsim::mapGeneric(access, winsim::kMutexMapping)));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = winsim::lookupHandle(mutex);
  if (auto local = std::dynamic_pointer_cast<winsim::LocalMutex>(object)) {
    if (local->release()) return TRUE;
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (auto named = std::dynamic_pointer_cast<winsim::NamedMutex>(object)) {
    return named->release() ? TRUE : FALSE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  auto key = winsim::objectKey(name);
  if (!key) {
    SetLastError(ERROR_SUCCESS);
    return winsim::insertHandle(
        std::make_shared<winsim::LocalEvent>(manualReset != FALSE, initialState != FALSE));
  }
  winsim::OpenRequest req{"event", &winsim::kEventMapping, EVENT_ALL_ACCESS, true, attributes, {}};
  req.initial["manual"] = manualReset != FALSE;
  req.initial["signaled"] = initialState != FALSE;
  bool existed = false;
  if (!winsim::openNamed(*key, req, existed)) return nullptr;
  HANDLE h = winsim::insertHandle(std::make_shared<winsim::NamedEvent>(*key, EVENT_ALL_ACCESS));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  auto key = winsim::objectKey(name);
  if (!key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winsim::OpenRequest req{"event", &winsim::kEventMapping, access, false, nullptr, {}};
  bool existed = false;
  if (!winsim::openNamed(*key, req, existed)) return nullptr;
  return winsim::insertHandle(std::make_shared<winsim::NamedEvent>(
      *key, winsim::mapGeneric(access, winsim::kEventMapping)));
}

BOOL SetEvent(HANDLE event) {
  auto object = winsim::lookupHandle(event);
  if (auto local = std::dynamic_pointer_cast<winsim::LocalEvent>(object)) {
    local->set();
    return TRUE;
  }
  if (auto named = std::dynamic_pointer_cast<winsim::NamedEvent>(object)) {
    return named->setState(true) ? TRUE : FALSE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = winsim::lookupHandle(event);
  if (auto local = std::dynamic_pointer_cast<winsim::LocalEvent>(object)) {
    local->reset();
    return TRUE;
  }
  if (auto named = std::dynamic_pointer_cast<winsim::NamedEvent>(object)) {
    return named->setState(false) ? TRUE : FALSE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace win
