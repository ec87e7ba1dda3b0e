#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/synchapi.h"
#include "tessaline/build_config.h"

namespace tessaline {
namespace {

constexpr int kActivationTries = 20;
constexpr auto kActivationPause = std::chrono::milliseconds(50);

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string instanceSuffix() {
  return build::kInstanceSuffix;
}

std::string instanceObjectName(const std::string& base, const std::string& suffix) {
  std::string trimmed = trimSpace(suffix);
  if (trimmed.empty()) return base;
  return base + "." + trimmed;
}

void guiInstance::watchActivation(std::function<void()> callback) {
  if (!event_ || !callback) return;
  win::HANDLE event = event_;
  // Ends with the process; the wait has no limit by design.
  std::thread([event, callback = std::move(callback)] {
    for (;;) {
      win::DWORD r = win::WaitForSingleObject(event, win::INFINITE);
      if (r != win::WAIT_OBJECT_0) return;
      callback();
    }
  }).detach();
}

void guiInstance::Close() {
  if (event_) {
    win::CloseHandle(event_);
    event_ = nullptr;
  }
  if (mutex_) {
    win::CloseHandle(mutex_);
    mutex_ = nullptr;
  }
}

base::Error signalGUIActivationNamed(const std::string& eventName) {
  auto name = base::toUtf16(eventName);
  if (!name) return name.error();
  win::HANDLE h = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, name->c_str());
  if (!h) return base::winError(win::GetLastError());
  base::Error err;
  if (!win::SetEvent(h)) err = base::winError(win::GetLastError());
  win::CloseHandle(h);
  return err;
}

base::Error signalGUIActivation() {
  return signalGUIActivationNamed(instanceObjectName(kGUIActivationEventName, instanceSuffix()));
}

base::Result<guiInstanceResult> acquireGUIInstanceNamed(const std::string& mutexName,
                                                        const std::string& eventName) {
  auto wideMutex = base::toUtf16(mutexName);
  if (!wideMutex) return wideMutex.error();
  win::HANDLE mutex = win::CreateMutexW(nullptr, win::FALSE, wideMutex->c_str());
  win::DWORD code = win::GetLastError();
  if (mutex && code == win::ERROR_ALREADY_EXISTS) {
    win::CloseHandle(mutex);
    for (int i = 0; i < kActivationTries; ++i) {
      if (!signalGUIActivationNamed(eventName)) break;
      std::this_thread::sleep_for(kActivationPause);
    }
    return guiInstanceResult{};
  }
  if (!mutex) return base::errorf("create GUI mutex: %w", base::winError(code));

  auto wideEvent = base::toUtf16(eventName);
  if (!wideEvent) {
    win::CloseHandle(mutex);
    return wideEvent.error();
  }
  win::HANDLE event = win::CreateEventW(nullptr, win::FALSE, win::FALSE, wideEvent->c_str());
  code = win::GetLastError();
  if (!event) {
    win::CloseHandle(mutex);
    return base::errorf("create GUI activation event: %w", base::winError(code));
  }
  return guiInstanceResult{std::make_shared<guiInstance>(mutex, event), true};
}

base::Result<guiInstanceResult> acquireGUIInstance() {
  std::string suffix = instanceSuffix();
  return acquireGUIInstanceNamed(instanceObjectName(kGUIMutexName, suffix),
                                 instanceObjectName(kGUIActivationEventName, suffix));
}

}  // namespace tessaline
