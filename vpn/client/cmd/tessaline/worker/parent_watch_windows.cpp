#include "vpn/client/cmd/tessaline/worker/parent_watch_windows.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "platform/win/processthreadsapi.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

constexpr win::DWORD parentAccess = 0x00101000;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
constexpr win::DWORD waitSliceMs = 1000;

base::Result<win::uniqueHandle> openProcessDefault(uint32_t pid) {
  win::HANDLE h = win::OpenProcess(parentAccess, win::FALSE, pid);
  if (!h) return base::winError(win::GetLastError());
  return win::uniqueHandle(h);
}

void watch(win::uniqueHandle process, uint32_t pid, const std::string& marker,
           const std::atomic<bool>& stop) {
  for (;;) {
    win::DWORD r = win::WaitForSingleObject(process.get(), waitSliceMs);
    if (r == win::WAIT_TIMEOUT) {
      if (stop.load()) return;
      continue;
    }
    if (r == win::WAIT_FAILED) {
      diagnosticLogf("parent watch failed for pid=%d: %v; stopping tunnel worker",
                     static_cast<uint64_t>(pid), base::winError(win::GetLastError()));
    } else if (r == win::WAIT_OBJECT_0) {
      diagnosticLogf("GUI process %d exited; stopping tunnel worker", static_cast<uint64_t>(pid));
    } else {
      diagnosticLogf(
          "parent watch returned unexpected result=0x%x for pid=%d; stopping tunnel worker",
          static_cast<uint64_t>(r), static_cast<uint64_t>(pid));
    }
    process.close();
    // A marker that is already gone is the wanted state.
    (void)deleteFile(marker);
    return;
  }
}

}  // namespace

openParentProcessFn& openParentProcess() {
  static openParentProcessFn fn = openProcessDefault;
  return fn;
}

base::Result<stopParentWatch> watchWorkerParent(uint32_t parentPid,
                                                std::string_view runMarkerPath) {
  if (parentPid == 0) return base::newError("не указан PID исходного GUI-процесса");
  auto process = openParentProcess()(parentPid);
  if (!process.ok()) {
    return base::errorf("не удалось зафиксировать исходный GUI-процесс %d: %w",
                        static_cast<uint64_t>(parentPid), process.error());
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = std::make_shared<std::thread>(
      [h = std::move(*process), parentPid, marker = std::string(runMarkerPath), stop]() mutable {
        watch(std::move(h), parentPid, marker, *stop);
      });
  return stopParentWatch([stop, thread] {
    stop->store(true);
    if (thread->joinable()) thread->join();
  });
}

}  // namespace tessaline
