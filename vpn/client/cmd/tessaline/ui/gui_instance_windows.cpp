/*
 * Lets one interactive client run per logon session. The process that creates the named mutex
 * becomes primary and then creates the activation event; a later one finds the mutex, signals that
 * event and gets an empty result. The primary reacts to signals through watchActivation. A build
 * suffix in the object names keeps differently suffixed builds apart.
 */
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/synchapi.h"
#include "tessaline/build_config.h"

namespace tessaline {
namespace {

// Together with the pause this gives the signal about one second: 20 tries, 50 ms apart.
constexpr int kActivationTries = 20;
constexpr auto kActivationPause = std::chrono::milliseconds(50);

}  // namespace

std::string instanceSuffix() {
  return build::kInstanceSuffix;
}

std::string instanceObjectName(const std::string& name, const std::string& suffix) {
  // "App" with " beta " gives "App.beta"; a suffix of blanks leaves "App".
  std::string_view trimmed = base::trimSpace(suffix);
  if (trimmed.empty()) return name;
  return name + "." + std::string(trimmed);
}

// Does nothing without an event or a callback. Call it once: each call starts another thread, and
// one signal of an auto-reset event wakes just one of them.
void guiInstance::watchActivation(std::function<void()> callback) {
  if (!event_.get() || !callback) return;
  win::HANDLE event = event_.get();
  // Ends with the process; the wait has no limit by design.
  std::thread([event, callback = std::move(callback)] {
    for (;;) {
      win::DWORD r = win::WaitForSingleObject(event, win::INFINITE);
      if (r != win::WAIT_OBJECT_0) return;
      // Runs on this thread, not the UI thread. Signals that arrive during the callback merge into
      // one further run.
      callback();
    }
  }).detach();
}

void guiInstance::Close() {
  event_.close();
  mutex_.close();
}

base::Error signalGUIActivationNamed(const std::string& eventName) {
  auto name = base::toUtf16(eventName);
  if (!name) return name.error();
  win::uniqueHandle event(win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, name->c_str()));
  if (!event.ok()) return base::winError(win::GetLastError());
  if (!win::SetEvent(event.get())) return base::winError(win::GetLastError());
  return base::Error();
}

base::Error signalGUIActivation() {
  return signalGUIActivationNamed(instanceObjectName(kGUIActivationEventName, instanceSuffix()));
}

base::Result<guiInstanceResult> acquireGUIInstanceNamed(const std::string& mutexName,
                                                        const std::string& eventName) {
  auto wideMutex = base::toUtf16(mutexName);
  if (!wideMutex) return wideMutex.error();
  win::uniqueHandle mutex(win::CreateMutexW(nullptr, win::FALSE, wideMutex->c_str()));
  // Read at once, before another call can overwrite it: CreateMutexW also succeeds for an existing
  // mutex, and only this code tells the two apart.
  win::DWORD code = win::GetLastError();
  if (mutex.ok() && code == win::ERROR_ALREADY_EXISTS) {
    // Closed early so that this process does not keep the name alive after the primary exits.
    mutex.close();
    for (int i = 0; i < kActivationTries; ++i) {
      // Stops at the first signal that succeeds. Retries are needed because the primary creates
      // its mutex before its event, so the event may not exist yet.
      if (!signalGUIActivationNamed(eventName)) break;
      std::this_thread::sleep_for(kActivationPause);
    }
    return guiInstanceResult{};
  }
  if (!mutex.ok()) return base::errorf("create GUI mutex: %w", base::winError(code));

  auto wideEvent = base::toUtf16(eventName);
  if (!wideEvent) return wideEvent.error();
  win::uniqueHandle event(win::CreateEventW(nullptr, win::FALSE, win::FALSE, wideEvent->c_str()));
  code = win::GetLastError();
  if (!event.ok()) {
    return base::errorf("create GUI activation event: %w", base::winError(code));
  }
  // release() hands both handles to the guiInstance; on the error returns above, the local mutex
  // handle closes itself and frees the name.
  return guiInstanceResult{std::make_shared<guiInstance>(mutex.release(), event.release()), true};
}

base::Result<guiInstanceResult> acquireGUIInstance() {
  std::string suffix = instanceSuffix();
  return acquireGUIInstanceNamed(instanceObjectName(kGUIMutexName, suffix),
                                 instanceObjectName(kGUIActivationEventName, suffix));
}

}  // namespace tessaline
