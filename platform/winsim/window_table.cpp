// The host's windows: each an HWND owned by one process (pid and start time,
// so a reused pid never inherits a window), and the one foreground window.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/format.h"
#include "platform/win/winuser_session.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/sim_control.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kWindowsDoc = "windows";
constexpr uint64_t kFirstWindow = 0x10010;

std::string key(win::HWND w) {
  return std::to_string(reinterpret_cast<uintptr_t>(w));
}

// The live owner of a window, or none (no such window, or its owner ended).
std::optional<ProcessRef> ownerOf(const nlohmann::json& doc, win::HWND w) {
  if (!w) return std::nullopt;
  auto table = doc.find("table");
  if (table == doc.end() || !table->is_object()) return std::nullopt;
  auto it = table->find(key(w));
  if (it == table->end()) return std::nullopt;
  ProcessRef p{it->value("pid", 0), it->value("start", uint64_t{0})};
  if (p.pid <= 0 || !processAlive(p)) return std::nullopt;
  return p;
}

// The desktop's windows, the toolkit's widgets, carry their process in the
// handle (desktop/window_table.cpp): bit 62 set, the pid in bits 32 to 61.
std::optional<ProcessRef> desktopWindowOwner(win::HWND w) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w));
  if ((v >> 62) != 1) return std::nullopt;
  return processRef(static_cast<int>((v >> 32) & 0x3FFFFFFF));
}

}  // namespace

namespace sim {

base::Result<win::HWND> createWindow(int ownerPid) {
  auto owner = processRef(ownerPid);
  if (!owner) return base::errorf("simulated host: no process %d", ownerPid);
  win::HWND made = nullptr;
  base::Error err = updateState(kWindowsDoc, [&](nlohmann::json& doc) -> base::Error {
    uint64_t next = doc.value("next", kFirstWindow);
    made = reinterpret_cast<win::HWND>(static_cast<uintptr_t>(next));
    doc["next"] = next + 0x10;
    doc["table"][key(made)] = {{"pid", owner->pid}, {"start", owner->startTicks}};
    return base::Error();
  });
  if (err) return err;
  return made;
}

}  // namespace sim
}  // namespace winsim

namespace win {

HWND GetForegroundWindow() {
  auto doc = winsim::readState(winsim::kWindowsDoc);
  if (!doc) return nullptr;
  auto w = reinterpret_cast<HWND>(static_cast<uintptr_t>(doc->value("foreground", uint64_t{0})));
  return winsim::ownerOf(*doc, w) ? w : nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  auto owner = winsim::desktopWindowOwner(window);
  if (!owner) {
    auto doc = winsim::readState(winsim::kWindowsDoc);
    if (doc) owner = winsim::ownerOf(*doc, window);
  }
  if (!owner) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = static_cast<DWORD>(owner->pid);
  // The window belongs to the owner's main thread, whose id is its pid here.
  return static_cast<DWORD>(owner->pid);
}

BOOL SetForegroundWindow(HWND window) {
  bool found = false;
  winsim::updateState(winsim::kWindowsDoc, [&](nlohmann::json& doc) -> base::Error {
    if (!winsim::ownerOf(doc, window)) return base::newError("no window");
    found = true;
    doc["foreground"] = reinterpret_cast<uintptr_t>(window);
    return base::Error();
  });
  return found ? TRUE : FALSE;
}

INT GetSystemMetrics(INT index) {
  return 0;
}

}  // namespace win
