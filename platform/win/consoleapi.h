// Console control: the handlers that hear Ctrl-C and the closing of the
// console or the session.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Exit code of a process that a console control event ended.
constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013A;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Handlers run on a thread of their own, the last added first, until one
// returns TRUE; when none does, the process ends. After a close, logoff or
// shutdown event the process ends once the handler returns, whatever it
// returned, so a handler that needs time holds on until its process is done.
// A null handler with add = TRUE ignores Ctrl-C.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace win
