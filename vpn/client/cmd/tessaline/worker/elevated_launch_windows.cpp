#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/libloaderapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/winuser_session.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

constexpr win::ULONG launchMask = win::SEE_MASK_NOCLOSEPROCESS | win::SEE_MASK_NOASYNC;
static_assert(sizeof(win::SHELLEXECUTEINFOW) == 112);

struct ownerChoice {
  win::HWND window = nullptr;
  const char* source = "none";
  win::DWORD examinedPid = 0;
};

// A window of another process (or another session) would let that process
// place the prompt, so only the client's own window is accepted.
ownerChoice chooseOwner(win::HWND given, win::DWORD clientSession) {
  ownerChoice c;
  win::HWND candidate = given;
  const char* source = "explicit";
  if (!candidate) {
    candidate = win::GetForegroundWindow();
    source = "foreground";
  }
  if (!candidate) return c;
  win::DWORD ownerPid = 0;
  win::GetWindowThreadProcessId(candidate, &ownerPid);
  c.examinedPid = ownerPid;
  win::DWORD self = win::GetCurrentProcessId();
  bool own = ownerPid != 0 && ownerPid == self;
  auto ownerSession = own ? processSession(ownerPid) : base::Result<win::DWORD>(base::newError(""));
  if (!own || !ownerSession.ok() || *ownerSession != clientSession) {
    diagnosticLogf("UAC owner window rejected; owner_source=%s owner_pid=%d gui_pid=%d", source,
                   static_cast<uint64_t>(ownerPid), static_cast<uint64_t>(self));
    return c;
  }
  c.window = candidate;
  c.source = source;
  return c;
}

const char* elevationText(tokenElevation e) {
  switch (e) {
    case tokenElevation::elevated:
      return "true";
    case tokenElevation::notElevated:
      return "false";
    case tokenElevation::unknown:
      break;
  }
  return "unknown";
}

void logLaunched(win::HANDLE process) {
  win::SetLastError(win::ERROR_SUCCESS);
  win::DWORD pid = win::GetProcessId(process);
  auto session = pid != 0 ? processSession(pid) : base::Result<win::DWORD>(base::newError("pid"));
  bool failed = pid == 0 || !session.ok();
  diagnosticLogf(
      "UAC worker launched; worker_pid=%d worker_session=%d worker_elevated=%s "
      "context_query_error=%t",
      static_cast<uint64_t>(pid), static_cast<uint64_t>(session.ok() ? *session : 0),
      elevationText(processTokenElevation(process)), failed);
}

base::Error launchError(win::DWORD code) {
  if (code == win::ERROR_CANCELLED) {
    diagnosticLogf("UAC elevation cancelled; category=user_cancelled");
    return base::errorf("запрос UAC отменён пользователем: %w", base::winError(code));
  }
  if (code == win::ERROR_SUCCESS) {
    return base::newError(
        "не удалось показать или подтвердить запрос UAC; в RDP-сеансе вернитесь на "
        "интерактивный рабочий стол и повторите подключение");
  }
  base::Error err = base::winError(code);
  diagnosticLogf("UAC elevation failed; category=launch_failed error=%v", err);
  return base::errorf("не удалось показать или подтвердить запрос UAC: %w", err);
}

}  // namespace

base::Result<win::DWORD> processSession(win::DWORD pid) {
  win::DWORD session = 0;
  if (!win::ProcessIdToSessionId(pid, &session)) return base::winError(win::GetLastError());
  return session;
}

tokenElevation processTokenElevation(win::HANDLE process) {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(process, win::TOKEN_QUERY, &token)) return tokenElevation::unknown;
  win::uniqueHandle owned(token);
  win::TOKEN_ELEVATION e{};
  win::DWORD n = 0;
  if (!win::GetTokenInformation(token, win::TokenElevation, &e, sizeof e, &n)) {
    return tokenElevation::unknown;
  }
  return e.TokenIsElevated != 0 ? tokenElevation::elevated : tokenElevation::notElevated;
}

base::Result<win::uniqueHandle> shellExecuteElevatedOwned(std::string_view executable,
                                                          std::string_view parameters,
                                                          win::HWND owner) {
  auto clientSession = processSession(win::GetCurrentProcessId());
  if (!clientSession.ok()) {
    diagnosticLogf("UAC request session lookup failed: %v", clientSession.error());
  }
  win::DWORD session = clientSession.ok() ? *clientSession : 0;
  ownerChoice chosen = chooseOwner(owner, session);
  if (chosen.window) win::SetForegroundWindow(chosen.window);
  diagnosticLogf(
      "requesting UAC elevation; windows_session=%d rdp=%t gui_elevated=%t owner_source=%s "
      "owner_hwnd=0x%x owner_pid=%d",
      static_cast<uint64_t>(session), win::GetSystemMetrics(win::SM_REMOTESESSION) != 0,
      processTokenElevation(win::GetCurrentProcess()) == tokenElevation::elevated, chosen.source,
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(chosen.window)),
      static_cast<uint64_t>(chosen.examinedPid));

  auto file = base::toUtf16(executable);
  if (!file.ok()) return file.error();
  auto params = base::toUtf16(parameters);
  if (!params.ok()) return params.error();
  std::u16string verb = u"runas";
  win::SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = launchMask;
  info.hwnd = chosen.window;
  info.lpVerb = verb.c_str();
  info.lpFile = file->c_str();
  info.lpParameters = params->c_str();
  info.nShow = win::SW_SHOWNORMAL;
  bool ok = win::ShellExecuteExW(&info) != 0;
  win::DWORD code = ok ? win::ERROR_SUCCESS : win::GetLastError();
  win::uniqueHandle process(info.hProcess);
  if (ok && process.ok()) {
    logLaunched(process.get());
    return process;
  }
  process.close();
  return launchError(code);
}

}  // namespace tessaline
