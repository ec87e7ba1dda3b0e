// The client's end of the configuration pipe: created before the elevated
// worker starts, connected by that worker alone, written once, closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/unique_handle.h"
#include "platform/win/windows_base.h"

namespace tessaline {

inline constexpr std::string_view workerPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr uint32_t workerConfigMaxBytes = 4194304;
inline constexpr std::chrono::milliseconds workerHandoffLimit{90000};

struct workerConfigPipe {
  win::uniqueHandle handle;
  std::string name;

  // Sends data as the one frame to the process the handle names and closes
  // the pipe on success. Cancelling ctx ends any wait with
  // errConnectionCancelledByUser inside the waiting step's message.
  base::Error sendWorkerConfig(std::span<const uint8_t> data, win::HANDLE process,
                               std::chrono::milliseconds limit, const base::ContextPtr& ctx);
  // Safe to call again.
  base::Error Close();

  base::Error connect(win::HANDLE process, std::chrono::steady_clock::time_point deadline,
                      const base::ContextPtr& ctx);
  base::Error write(std::span<const uint8_t> frame, win::HANDLE process,
                    std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx);
};

// The owner id must be this process's own.
base::Result<workerConfigPipe> createWorkerConfigPipe(std::string_view name, uint32_t ownerPid);
base::Result<workerConfigPipe> createWorkerConfigPipeWithSDDL(std::string_view name,
                                                              std::string_view sddl);

// Waits for an overlapped operation in slices of at most 100 ms, watching the
// cancel signal, the deadline and (when given) the worker process; every early
// return cancels the operation and awaits its completion first.
base::Result<uint32_t> waitPipeOperation(win::HANDLE pipe, win::OVERLAPPED& ov, win::HANDLE process,
                                         std::chrono::steady_clock::time_point deadline,
                                         const base::ContextPtr& ctx);
void cancelAndDrainPipeOperation(win::HANDLE pipe, win::OVERLAPPED& ov);

}  // namespace tessaline
