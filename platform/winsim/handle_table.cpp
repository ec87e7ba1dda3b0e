#include "platform/winsim/handle_table.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace winsim {
namespace {

struct Table {
  std::mutex mu;
  uintptr_t next = 0x100;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor
  return *t;
}

thread_local win::DWORD lastError = 0;

// Bumped by every object that becomes signalled, for waits on several at once.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t epoch = 0;
  size_t waiters = 0;
};

Signals& signals() {
  static Signals* s = new Signals;  // outlives every static destructor
  return *s;
}

uint64_t signalEpoch() {
  Signals& s = signals();
  std::lock_guard lock(s.mu);
  return s.epoch;
}

// Until an object is signalled after seen, or until; false at until.
bool awaitSignal(uint64_t seen, std::chrono::steady_clock::time_point until) {
  Signals& s = signals();
  std::unique_lock lock(s.mu);
  ++s.waiters;
  bool woke = s.cv.wait_until(lock, until, [&] { return s.epoch != seen; });
  --s.waiters;
  return woke;
}

}  // namespace

win::DWORD KernelObject::tryWait() {
  win::SetLastError(win::ERROR_INVALID_HANDLE);
  return win::WAIT_FAILED;
}

win::DWORD KernelObject::wait(win::DWORD milliseconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    win::DWORD r = tryWait();
    if (r != win::WAIT_TIMEOUT) return r;
    if (milliseconds != win::INFINITE && clock::now() >= deadline) return win::WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void objectSignalled() {
  Signals& s = signals();
  {
    std::lock_guard lock(s.mu);
    ++s.epoch;
    if (s.waiters == 0) return;
  }
  s.cv.notify_all();
}

win::HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  uintptr_t h = t.next;
  t.next += 4;
  t.objects.emplace(h, std::move(object));
  return reinterpret_cast<win::HANDLE>(h);
}

std::shared_ptr<KernelObject> lookupHandle(win::HANDLE handle) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool removeHandle(win::HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;
  Table& t = table();
  {
    std::lock_guard lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return false;
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return true;  // doomed is released outside the lock
}

}  // namespace winsim

namespace win {

DWORD GetLastError() {
  return winsim::lastError;
}
void SetLastError(DWORD code) {
  winsim::lastError = code;
}

BOOL CloseHandle(HANDLE h) {
  if (!winsim::removeHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  auto obj = winsim::lookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return obj->wait(milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > 64 || waitAll) {
    // Waiting for all at once is not used by the program.
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<winsim::KernelObject>> objs;
  for (DWORD i = 0; i < count; ++i) {
    auto o = winsim::lookupHandle(handles[i]);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(o));
  }
  // One object can block in its own way.
  if (count == 1) {
    return objs[0]->wait(milliseconds);
  }
  using clock = std::chrono::steady_clock;
  auto deadline = milliseconds == INFINITE ? clock::time_point::max()
                                           : clock::now() + std::chrono::milliseconds(milliseconds);
  // Objects that tell when they are signalled wake the wait at once; the
  // others are looked at again soon at first, then every 10 ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Read before looking, so a signal between the look and the wait is seen.
    uint64_t seen = winsim::signalEpoch();
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = objs[i]->tryWait();
      if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      if (r == WAIT_FAILED) return r;
    }
    auto now = clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    if (!winsim::awaitSignal(seen, std::min(deadline, now + pause))) {
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }
}

}  // namespace win
