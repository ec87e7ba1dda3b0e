#include "platform/winsim/handle_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/winsim/sim_control.h"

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

// What waits on several objects sleep on between their looks: bumped by every
// object that tells when it is signalled.
struct SignalBoard {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t epoch = 0;
};

SignalBoard& board() {
  static SignalBoard* b = new SignalBoard;  // outlives every static destructor
  return *b;
}

// Objects of other processes and of the host's documents tell nobody: a wait
// that holds one looks again after the first slice, then after slices
// doubling up to the most.
std::atomic<int64_t> firstRecheckMs{1}, mostRecheckMs{10};

uint64_t signalEpoch() {
  std::lock_guard lock(board().mu);
  return board().epoch;
}

// Sleeps for up to pause unless an object was signalled since seen.
void awaitSignal(uint64_t seen, std::chrono::milliseconds pause) {
  SignalBoard& b = board();
  std::unique_lock lock(b.mu);
  b.cv.wait_for(lock, pause, [&] { return b.epoch != seen; });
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

void objectSignalled() {
  SignalBoard& b = board();
  {
    std::lock_guard lock(b.mu);
    ++b.epoch;
  }
  b.cv.notify_all();
}

namespace sim {
void setMultipleWaitRecheck(std::chrono::milliseconds first, std::chrono::milliseconds most) {
  firstRecheckMs.store(std::max<int64_t>(1, first.count()));
  mostRecheckMs.store(std::max<int64_t>(1, std::max(first, most).count()));
}
}  // namespace sim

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

DWORD GetLastError() { return winsim::lastError; }
void SetLastError(DWORD code) { winsim::lastError = code; }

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
  auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  // Looks again at each signal, and for objects that do not tell soon at
  // first, then at the recheck limit, so a long wait stays cheap.
  const auto most = std::chrono::milliseconds(winsim::mostRecheckMs.load());
  auto pause = std::min(std::chrono::milliseconds(winsim::firstRecheckMs.load()), most);
  for (;;) {
    // Read before looking: a signal that comes after the look is not missed.
    uint64_t seen = winsim::signalEpoch();
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = objs[i]->tryWait();
      if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      if (r == WAIT_FAILED) return r;
    }
    if (milliseconds != INFINITE) {
      auto now = clock::now();
      if (now >= deadline) return WAIT_TIMEOUT;
      pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    winsim::awaitSignal(seen, pause);
    pause = std::min(pause * 2, most);
  }
}

}  // namespace win
