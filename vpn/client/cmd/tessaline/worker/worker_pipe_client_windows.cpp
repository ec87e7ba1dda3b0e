#include "vpn/client/cmd/tessaline/worker/worker_pipe_client_windows.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/namedpipeapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/sddl.h"
#include "platform/win/synchapi.h"
#include "platform/win/winbase_memory.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"

namespace tessaline {
namespace {

using clock = std::chrono::steady_clock;

constexpr win::DWORD pipeOpenMode = 0x40080002;  // outbound, first instance, overlapped
constexpr win::DWORD pipeMode = 8;               // remote clients rejected, byte mode, wait
constexpr win::DWORD pipeOutBuffer = workerConfigMaxBytes + 4;

// Overwrites a buffer that held key material before it is released.
void zeroBytes(std::vector<uint8_t>& b) {
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

struct zeroOnExit {
  std::vector<uint8_t>& b;
  ~zeroOnExit() { zeroBytes(b); }
};

// A manual-reset event and the overlapped record that signals it.
struct overlappedOp {
  win::uniqueHandle event;
  win::OVERLAPPED ov{};
  base::Error init() {
    event = win::uniqueHandle(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
    if (!event.ok()) return lastWinError();
    ov.hEvent = event.get();
    return {};
  }
};

win::DWORD sliceMs(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<win::DWORD>(std::clamp<int64_t>(left, 1, 100));
}

}  // namespace

base::Result<workerConfigPipe> createWorkerConfigPipe(std::string_view name, uint32_t ownerPid) {
  if (ownerPid == 0 || ownerPid != win::GetCurrentProcessId()) {
    return base::newError("PID владельца защищённого канала не совпадает с GUI");
  }
  return createWorkerConfigPipeWithSDDL(name, workerPipeSDDL);
}

base::Result<workerConfigPipe> createWorkerConfigPipeWithSDDL(std::string_view name,
                                                              std::string_view sddl) {
  auto wideSddl = base::toUtf16(sddl);
  if (!wideSddl.ok())
    return base::errorf("не удалось подготовить ACL защищённого канала: %w", wideSddl.error());
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wideSddl->c_str(), win::SDDL_REVISION_1, &sd, nullptr)) {
    return base::errorf("не удалось подготовить ACL защищённого канала: %w", lastWinError());
  }
  struct freeSd {
    win::PSECURITY_DESCRIPTOR p;
    ~freeSd() { win::LocalFree(p); }
  } sdOwner{sd};
  auto wideName = base::toUtf16(name);
  if (!wideName.ok()) return wideName.error();
  win::SECURITY_ATTRIBUTES sa{sizeof(win::SECURITY_ATTRIBUTES), sd, win::FALSE};
  win::HANDLE h =
      win::CreateNamedPipeW(wideName->c_str(), pipeOpenMode, pipeMode, 1, pipeOutBuffer, 0, 0, &sa);
  if (h == win::INVALID_HANDLE_VALUE) {
    return base::errorf("не удалось создать защищённый канал VPN-worker: %w", lastWinError());
  }
  workerConfigPipe pipe;
  pipe.handle = win::uniqueHandle(h);
  pipe.name = std::string(name);
  return pipe;
}

base::Error workerConfigPipe::Close() {
  if (!handle.ok()) return {};
  if (!handle.close()) return lastWinError();
  return {};
}

base::Error workerConfigPipe::sendWorkerConfig(std::span<const uint8_t> data, win::HANDLE process,
                                               std::chrono::milliseconds limit,
                                               const base::ContextPtr& ctx) {
  if (!handle.ok() || process == nullptr || process == win::INVALID_HANDLE_VALUE) {
    return base::newError("защищённый канал VPN-worker не инициализирован");
  }
  if (data.empty() || data.size() > workerConfigMaxBytes) {
    return base::newError("недопустимый размер конфигурации VPN-worker");
  }
  auto deadline = clock::now() + limit;
  if (base::Error err = connect(process, deadline, ctx)) {
    return base::errorf("VPN-worker не подключился к защищённому каналу: %w", err);
  }
  win::ULONG connected = 0;
  if (!win::GetNamedPipeClientProcessId(handle.get(), &connected)) {
    return base::errorf("не удалось проверить процесс VPN-worker: %w", lastWinError());
  }
  win::SetLastError(win::ERROR_SUCCESS);
  win::DWORD expected = win::GetProcessId(process);
  if (expected == 0 && win::GetLastError() != win::ERROR_SUCCESS) {
    return base::errorf("не удалось подтвердить PID запущенного VPN-worker: %w", lastWinError());
  }
  if (expected == 0) return base::newError("запущенный VPN-worker имеет нулевой PID");
  if (connected != expected) {
    return base::errorf("защищённый канал отклонил процесс %d, ожидался VPN-worker %d",
                        static_cast<uint64_t>(connected), static_cast<uint64_t>(expected));
  }
  win::DWORD wait = win::WaitForSingleObject(process, 0);
  if (wait == win::WAIT_FAILED) {
    return base::errorf("не удалось проверить состояние запущенного VPN-worker: %w",
                        lastWinError());
  }
  if (wait != win::WAIT_TIMEOUT) {
    return base::errorf("VPN-worker %d завершился до передачи конфигурации (wait=0x%x)",
                        static_cast<uint64_t>(expected), static_cast<uint64_t>(wait));
  }
  std::vector<uint8_t> frame(data.size() + 4);
  zeroOnExit wipe{frame};
  auto n = static_cast<uint32_t>(data.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::copy(data.begin(), data.end(), frame.begin() + 4);
  if (base::Error err = write(frame, process, deadline, ctx)) {
    return base::errorf("не удалось передать конфигурацию VPN-worker: %w", err);
  }
  return Close();
}

base::Error workerConfigPipe::connect(win::HANDLE process, clock::time_point deadline,
                                      const base::ContextPtr& ctx) {
  overlappedOp op;
  if (base::Error err = op.init()) return err;
  if (win::ConnectNamedPipe(handle.get(), &op.ov)) return {};
  win::DWORD code = win::GetLastError();
  if (code == win::ERROR_PIPE_CONNECTED) return {};
  if (code != win::ERROR_IO_PENDING) return base::winError(code);
  auto r = waitPipeOperation(handle.get(), op.ov, process, deadline, ctx);
  return r.ok() ? base::Error() : r.error();
}

base::Error workerConfigPipe::write(std::span<const uint8_t> frame, win::HANDLE process,
                                    clock::time_point deadline, const base::ContextPtr& ctx) {
  overlappedOp op;
  if (base::Error err = op.init()) return err;
  win::DWORD written = 0;
  auto total = static_cast<win::DWORD>(frame.size());
  if (!win::WriteFile(handle.get(), frame.data(), total, &written, &op.ov)) {
    win::DWORD code = win::GetLastError();
    if (code != win::ERROR_IO_PENDING) return base::winError(code);
    auto r = waitPipeOperation(handle.get(), op.ov, process, deadline, ctx);
    if (!r.ok()) return r.error();
    written = *r;
  }
  if (written < total) {
    return base::errorf("конфигурация VPN-worker передана не полностью: %d из %d байт",
                        static_cast<uint64_t>(written), static_cast<uint64_t>(total));
  }
  return {};
}

base::Result<uint32_t> waitPipeOperation(win::HANDLE pipe, win::OVERLAPPED& ov, win::HANDLE process,
                                         clock::time_point deadline, const base::ContextPtr& ctx) {
  auto drained = [&](base::Error err) -> base::Result<uint32_t> {
    cancelAndDrainPipeOperation(pipe, ov);
    return err;
  };
  for (;;) {
    if (ctx && ctx->done()) return drained(errConnectionCancelledByUser);
    if (clock::now() >= deadline) {
      return drained(base::newError("истекло время ожидания защищённого канала VPN-worker"));
    }
    if (process) {
      win::DWORD w = win::WaitForSingleObject(process, 0);
      if (w == win::WAIT_FAILED) {
        return drained(
            base::errorf("не удалось проверить состояние VPN-worker: %w", lastWinError()));
      }
      if (w == win::WAIT_OBJECT_0) {
        return drained(base::newError("VPN-worker завершился до передачи конфигурации"));
      }
      if (w != win::WAIT_TIMEOUT) {
        return drained(base::errorf("неожиданный результат ожидания VPN-worker: 0x%x",
                                    static_cast<uint64_t>(w)));
      }
    }
    win::DWORD w = win::WaitForSingleObject(ov.hEvent, sliceMs(deadline));
    if (w == win::WAIT_OBJECT_0) {
      win::DWORD n = 0;
      if (!win::GetOverlappedResult(pipe, &ov, &n, win::FALSE)) return lastWinError();
      return static_cast<uint32_t>(n);
    }
    if (w == win::WAIT_TIMEOUT) continue;
    if (w == win::WAIT_FAILED) {
      base::Error err = lastWinError();
      return drained(err);
    }
    return drained(base::errorf("неожиданный результат ожидания защищённого канала: 0x%x",
                                static_cast<uint64_t>(w)));
  }
}

void cancelAndDrainPipeOperation(win::HANDLE pipe, win::OVERLAPPED& ov) {
  if (!win::CancelIoEx(pipe, &ov)) {
    win::DWORD code = win::GetLastError();
    if (code != win::ERROR_NOT_FOUND) {
      diagnosticLogf("worker config pipe cancellation failed; category=cancel_failed error=%v",
                     base::winError(code));
    }
  }
  win::DWORD n = 0;
  if (!win::GetOverlappedResult(pipe, &ov, &n, win::TRUE)) {
    win::DWORD code = win::GetLastError();
    if (code != win::ERROR_OPERATION_ABORTED && code != win::ERROR_BROKEN_PIPE) {
      diagnosticLogf(
          "worker config pipe cancellation completion failed; category=cancel_drain_failed "
          "error=%v",
          base::winError(code));
    }
  }
}

}  // namespace tessaline
