#include "vpn/client/cmd/tessaline/worker/worker_pipe_receive_windows.h"

#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/namedpipeapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_client_windows.h"

namespace tessaline {
namespace {

using clock = std::chrono::steady_clock;

// Identification-level SQOS, normal attributes, overlapped so that a stop ends a pending read.
constexpr win::DWORD pipeOpenFlags = 0x110080 | win::FILE_FLAG_OVERLAPPED;
constexpr std::chrono::milliseconds openRetry{100};
constexpr std::chrono::milliseconds markerLook{250};

struct wipedBuffer {
  std::vector<uint8_t> b;
  explicit wipedBuffer(size_t n) : b(n) {}
  ~wipedBuffer() {
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  }
};

bool currentProcessElevated() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return false;
  win::uniqueHandle owned(token);
  win::TOKEN_ELEVATION elevation{};
  win::DWORD n = 0;
  if (!win::GetTokenInformation(token, win::TokenElevation, &elevation, sizeof elevation, &n)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

base::Result<win::DWORD> sessionOf(win::DWORD pid) {
  win::DWORD session = 0;
  if (!win::ProcessIdToSessionId(pid, &session)) return lastWinError();
  return session;
}

// One read that gives up with errWorkerStopRequested once stop is signalled.
base::Error readSome(win::HANDLE h, void* out, win::DWORD want, win::DWORD& got, win::HANDLE stop) {
  win::uniqueHandle done(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!done.ok()) return lastWinError();
  win::OVERLAPPED ov{};
  ov.hEvent = done.get();
  got = 0;
  if (win::ReadFile(h, out, want, &got, &ov)) return {};
  if (win::GetLastError() != win::ERROR_IO_PENDING) return lastWinError();
  const win::HANDLE waits[2] = {done.get(), stop};
  win::DWORD woke = win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE);
  if (woke != win::WAIT_OBJECT_0) win::CancelIoEx(h, &ov);
  // The buffer stays in use until the read is over, cancelled or not.
  bool ok = win::GetOverlappedResult(h, &ov, &got, win::TRUE);
  if (woke != win::WAIT_OBJECT_0) return errWorkerStopRequested;
  return ok ? base::Error{} : lastWinError();
}

// Reads exactly n bytes; a stream that ends first is an error.
base::Error readExact(win::HANDLE h, uint8_t* out, size_t n, win::HANDLE stop) {
  size_t got = 0;
  while (got < n) {
    win::DWORD r = 0;
    auto want = static_cast<win::DWORD>(std::min<size_t>(n - got, 1 << 20));
    if (base::Error err = readSome(h, out + got, want, r, stop)) return err;
    if (r == 0) return base::winError(win::ERROR_HANDLE_EOF);
    got += r;
  }
  return {};
}

base::Result<win::uniqueHandle> openPipe(const std::u16string& name, clock::time_point deadline,
                                         win::HANDLE stop) {
  for (;;) {
    win::HANDLE h = win::CreateFileW(name.c_str(), win::GENERIC_READ, 0, nullptr,
                                     win::OPEN_EXISTING, pipeOpenFlags, nullptr);
    if (h != win::INVALID_HANDLE_VALUE) return win::uniqueHandle(h);
    base::Error err = lastWinError();
    auto [category, retried] = workerConfigPipeOpenError(err);
    if (!retried) {
      diagnosticLogf("worker config pipe open failed; category=%s", category);
      return base::errorf("не удалось открыть защищённый канал VPN-worker (%s): %w", category, err);
    }
    if (clock::now() >= deadline) {
      diagnosticLogf("worker config pipe open timed out; category=%s", category);
      return base::errorf("истекло время ожидания защищённого канала VPN-worker (%s): %w", category,
                          err);
    }
    if (win::WaitForSingleObject(stop, static_cast<win::DWORD>(openRetry.count())) ==
        win::WAIT_OBJECT_0) {
      return errWorkerStopRequested;
    }
  }
}

base::Error checkServer(win::HANDLE pipe, uint32_t parentPid, win::DWORD ownSession) {
  win::ULONG server = 0;
  if (!win::GetNamedPipeServerProcessId(pipe, &server)) {
    return base::errorf("не удалось проверить GUI-процесс защищённого канала: %w", lastWinError());
  }
  if (server != parentPid) {
    return base::errorf("конфигурация VPN-worker отклонена: PID GUI %d, ожидался %d",
                        static_cast<uint64_t>(server), static_cast<uint64_t>(parentPid));
  }
  auto session = sessionOf(server);
  if (!session.ok()) {
    return base::errorf("не удалось проверить Windows-сеанс GUI защищённого канала: %w",
                        session.error());
  }
  if (*session != ownSession) {
    return base::newError("защищённый канал VPN-worker отклонён: Windows-сеанс GUI не совпадает");
  }
  return {};
}

base::Result<workerConfig> readFrame(win::HANDLE pipe, win::HANDLE stop) {
  uint8_t head[4];
  if (base::Error err = readExact(pipe, head, 4, stop)) {
    return base::errorf("не удалось прочитать размер конфигурации VPN-worker: %w", err);
  }
  uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 |
               uint32_t(head[3]);
  if (n == 0 || n > workerConfigMaxBytes) {
    return base::newError("недопустимый размер конфигурации VPN-worker");
  }
  wipedBuffer body(n);
  if (base::Error err = readExact(pipe, body.b.data(), n, stop)) {
    return base::errorf("не удалось прочитать конфигурацию VPN-worker: %w", err);
  }
  uint8_t extra = 0;
  win::DWORD r = 0;
  if (base::Error err = readSome(pipe, &extra, 1, r, stop); !err) {
    if (r != 0) return base::newError("за конфигурацией VPN-worker обнаружены лишние данные");
  } else if (base::is(err, errWorkerStopRequested)) {
    return err;
  } else if (auto code = base::winErrorCode(err);
             code != win::ERROR_BROKEN_PIPE && code != win::ERROR_HANDLE_EOF) {
    return base::errorf("не удалось подтвердить завершение конфигурации VPN-worker: %w", err);
  }
  std::string_view text(reinterpret_cast<const char*>(body.b.data()), n);
  auto doc = parseJSONDocument(text, jsonTrailing::refused);
  if (!doc.ok())
    return base::errorf("не удалось разобрать конфигурацию VPN-worker: %w", doc.error());
  auto cfg = workerConfigFromJson(*doc);
  if (!cfg.ok())
    return base::errorf("не удалось разобрать конфигурацию VPN-worker: %w", cfg.error());
  return cfg;
}

base::Result<workerConfig> receiveUntilStopped(std::string_view pipeName, uint32_t parentPid,
                                               bool elevationRequired, win::HANDLE stop) {
  if (parentPid == 0) return base::newError("не указан PID исходного GUI-процесса");
  if (elevationRequired && !currentProcessElevated()) {
    return base::newError("VPN-worker запущен без административных прав");
  }
  auto own = sessionOf(win::GetCurrentProcessId());
  if (!own.ok()) {
    return base::errorf("не удалось определить Windows-сеанс VPN-worker: %w", own.error());
  }
  auto parent = sessionOf(parentPid);
  if (!parent.ok())
    return base::errorf("не удалось определить Windows-сеанс GUI: %w", parent.error());
  if (*own != *parent) return base::newError("VPN-worker и GUI запущены в разных Windows-сеансах");
  auto name = base::toUtf16(pipeName);
  if (!name.ok()) return name.error();
  auto pipe = openPipe(*name, clock::now() + workerHandoffLimit, stop);
  if (!pipe.ok()) return pipe.error();
  if (base::Error err = checkServer(pipe->get(), parentPid, *own)) return err;
  return readFrame(pipe->get(), stop);
}

base::Result<win::uniqueHandle> newStopEvent() {
  win::uniqueHandle stop(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!stop.ok()) return lastWinError();
  return stop;
}

}  // namespace

std::pair<std::string, bool> workerConfigPipeOpenError(const base::Error& err) {
  auto code = base::winErrorCode(err);
  if (code == win::ERROR_FILE_NOT_FOUND) return {"pipe_not_found", true};
  if (code == win::ERROR_PIPE_BUSY) return {"pipe_busy", true};
  if (code == win::ERROR_ACCESS_DENIED) return {"access_denied", false};
  return {"open_failed", false};
}

base::Result<workerConfig> receiveWorkerConfigWithPolicy(std::string_view pipeName,
                                                         uint32_t parentPid,
                                                         bool elevationRequired) {
  // Never signalled: the receive ends by its own deadline or the stream.
  auto stop = newStopEvent();
  if (!stop.ok()) return stop.error();
  return receiveUntilStopped(pipeName, parentPid, elevationRequired, stop->get());
}

base::Result<workerConfig> receiveWorkerConfigUntilWithPolicy(std::string_view pipeName,
                                                              uint32_t parentPid,
                                                              std::string_view runMarkerPath,
                                                              std::chrono::milliseconds limit,
                                                              bool elevationRequired) {
  auto stop = newStopEvent();
  if (!stop.ok()) return stop.error();
  base::Channel<base::Result<workerConfig>> results(1);
  std::thread receiver(
      [&results, name = std::string(pipeName), parentPid, elevationRequired, h = stop->get()] {
        results.trySend(receiveUntilStopped(name, parentPid, elevationRequired, h));
      });
  // A receive given up on is stopped and waited for: it must not outlive the process's exit.
  struct joinOnExit {
    win::HANDLE stop;
    std::thread& t;
    ~joinOnExit() {
      win::SetEvent(stop);
      t.join();
    }
  } joiner{stop->get(), receiver};
  auto deadline = clock::now() + limit;
  for (;;) {
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
      return base::newError("истекло время ожидания защищённой передачи конфигурации VPN-worker");
    }
    auto slice = std::min<clock::duration>(left, markerLook);
    if (auto r = results.recvFor(slice)) return std::move(*r);
    if (clock::now() < deadline && !workerShouldRun(runMarkerPath)) return errWorkerStopRequested;
  }
}

}  // namespace tessaline
