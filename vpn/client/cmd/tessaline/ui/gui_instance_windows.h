// The single interactive instance per logon session: a named mutex marks a
// running client and an auto-reset event asks it to show itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"

namespace tessaline {

inline constexpr const char* kGUIMutexName =
    "Local\\Korvestane.VPN.GUI.4A0D9E87-8660-4F6A-81D8-7810FC328F43";
inline constexpr const char* kGUIActivationEventName =
    "Local\\Korvestane.VPN.Activate.4A0D9E87-8660-4F6A-81D8-7810FC328F43";

// The build-time suffix, read at each use.
std::string instanceSuffix();
// name + "." + trimmed suffix when the suffix is not blank.
std::string instanceObjectName(const std::string& name, const std::string& suffix);

class guiInstance {
 public:
  // Takes over both handles.
  guiInstance(win::HANDLE mutex, win::HANDLE event) : mutex_(mutex), event_(event) {}
  ~guiInstance() { Close(); }
  guiInstance(const guiInstance&) = delete;
  guiInstance& operator=(const guiInstance&) = delete;

  // Runs callback on a task of its own after each signal of the event.
  void watchActivation(std::function<void()> callback);
  // Event first, then mutex; later calls do nothing.
  void Close();

  win::HANDLE mutex() const { return mutex_.get(); }
  win::HANDLE event() const { return event_.get(); }

 private:
  win::uniqueHandle mutex_;
  win::uniqueHandle event_;
};

struct guiInstanceResult {
  std::shared_ptr<guiInstance> instance;  // null unless primary
  bool primary = false;
};

// primary: this process holds the instance. Not primary and no error: another
// client runs and was asked to show itself.
base::Result<guiInstanceResult> acquireGUIInstance();
base::Result<guiInstanceResult> acquireGUIInstanceNamed(const std::string& mutexName,
                                                        const std::string& eventName);

base::Error signalGUIActivation();
base::Error signalGUIActivationNamed(const std::string& eventName);

}  // namespace tessaline
