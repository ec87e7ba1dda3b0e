// A second process for the kernel-object tests. It runs one action given on
// its command line and reports on standard output (or into a file, when it
// was started through the shell) so the test can follow it without sleeping.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/namedpipeapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/shellapi.h"
#include "platform/win/synchapi.h"

namespace {

std::u16string wide(const std::string& s) {
  return *base::toUtf16(s);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string tokenReport() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token))
    return "token-error";
  win::TOKEN_ELEVATION e{};
  win::DWORD len = 0;
  win::GetTokenInformation(token, win::TokenElevation, &e, sizeof e, &len);
  win::DWORD type = 0;
  win::GetTokenInformation(token, win::TokenElevationType, &type, sizeof type, &len);
  win::CloseHandle(token);
  win::DWORD session = 0;
  win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session);
  return "elevated=" + std::to_string(e.TokenIsElevated) + " type=" + std::to_string(type) +
         " session=" + std::to_string(session);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& action = args[0];

  // hold-mutex NAME: owns the named mutex until killed.
  if (action == "hold-mutex" && args.size() == 2) {
    win::HANDLE m = win::CreateMutexW(nullptr, win::TRUE, wide(args[1]).c_str());
    say(m ? "ready " + std::to_string(win::GetLastError()) : "failed");
    for (;;) ::pause();
  }
  // create-mutex NAME: reports what CreateMutexW said, then waits for stdin to close.
  if (action == "create-mutex" && args.size() == 2) {
    win::HANDLE m = win::CreateMutexW(nullptr, win::FALSE, wide(args[1]).c_str());
    say(std::to_string(m ? win::GetLastError() : 0xFFFF0000u | win::GetLastError()));
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  // open-event NAME: the error of OpenEventW (0 on success).
  if (action == "open-event" && args.size() == 2) {
    win::HANDLE e = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, wide(args[1]).c_str());
    say(std::to_string(e ? 0 : win::GetLastError()));
    return 0;
  }
  // set-event NAME COUNT: sets the event COUNT times.
  if (action == "set-event" && args.size() == 3) {
    win::HANDLE e = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, wide(args[1]).c_str());
    if (!e) return 3;
    for (int i = 0; i < std::stoi(args[2]); ++i)
      if (!win::SetEvent(e)) return 4;
    say("set");
    return 0;
  }
  // report FILE ARGS...: token, session and arguments into FILE.
  if (action == "report" && args.size() >= 2) {
    std::ofstream out(args[1]);
    out << tokenReport() << "\n";
    for (size_t i = 2; i < args.size(); ++i) out << "[" << args[i] << "]\n";
    return 7;
  }
  // pipe-read NAME FILE: opens the pipe as the worker does and writes the
  // server's pid and the bytes read into FILE.
  if (action == "pipe-read" && args.size() == 3) {
    std::ofstream out(args[2]);
    win::HANDLE p = win::CreateFileW(wide(args[1]).c_str(), win::GENERIC_READ, 0, nullptr,
                                     win::OPEN_EXISTING, 0x110080, nullptr);
    if (p == win::INVALID_HANDLE_VALUE) {
      out << "open-error " << win::GetLastError() << "\n";
      return 0;
    }
    win::ULONG server = 0;
    win::GetNamedPipeServerProcessId(p, &server);
    out << "server " << server << "\n";
    std::string data;
    char buf[65536];
    for (;;) {
      win::DWORD n = 0;
      if (!win::ReadFile(p, buf, sizeof buf, &n, nullptr)) {
        out << "data " << data << "\nend " << win::GetLastError() << "\n";
        break;
      }
      data.append(buf, n);
    }
    win::CloseHandle(p);
    return 0;
  }
  // wait-stdin: runs until its standard input closes or it is killed.
  if (action == "wait-stdin") {
    say("ready");
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 5;
  }
  // sleep: runs until killed.
  if (action == "sleep") {
    for (;;) ::pause();
  }
  return 2;
}
