// Child modes of the pipe tests, then GoogleTest.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ip_address.h"
#include "base/utf16.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "platform/win/fileapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/synchapi.h"
#include "road_server.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/process_entry.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_receive_windows.h"

namespace {

void signalEvent(const std::string& name) {
  auto w = base::toUtf16(name);
  win::HANDLE e = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, w->c_str());
  if (e) {
    win::SetEvent(e);
    win::CloseHandle(e);
  }
}

// -pipe-receive <pipe> <parent pid> <marker> <out file> <started event>
int receiveMode(char** argv) {
  signalEvent(argv[6]);
  auto got = tessaline::receiveWorkerConfigUntilWithPolicy(
      argv[2], static_cast<uint32_t>(std::stoul(argv[3])), argv[4], std::chrono::seconds(90), true);
  std::ofstream out(argv[5], std::ios::binary);
  if (!got.ok()) {
    out << (base::is(got.error(), tessaline::errWorkerStopRequested) ? "stop: " : "error: ")
        << got.error().message();
  } else {
    out << "ok " << got->ServerName.size() << " " << got->Transport;
  }
  return 0;
}

// -pipe-hold <pipe> <opened event>: opens the pipe and keeps it until it breaks.
int holdMode(char** argv) {
  auto w = base::toUtf16(argv[2]);
  win::HANDLE h = win::CreateFileW(w->c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING,
                                   0x110080, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return 2;
  signalEvent(argv[3]);
  char b[64];
  win::DWORD n = 0;
  while (win::ReadFile(h, b, sizeof b, &n, nullptr) && n > 0) {
  }
  win::CloseHandle(h);
  return 0;
}

// -mutex-hold <held event>: takes the worker mutex and keeps it until killed.
int mutexHoldMode(char** argv) {
  auto lock = tessaline::acquireTunnelWorkerLock(std::chrono::seconds(30));
  if (!lock.ok()) return 2;
  signalEvent(argv[2]);
  for (;;) win::Sleep(win::INFINITE);
}

// Returns once path is gone: the folder's deletions and moves wake the check.
void awaitGone(const std::string& path) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) std::abort();
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (::inotify_add_watch(fd, folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF) < 0) {
    std::abort();
  }
  char buf[4096];
  while (std::filesystem::exists(path)) {
    if (::read(fd, buf, sizeof buf) < 0 && errno != EINTR) std::abort();
  }
  ::close(fd);
}

// -script <status> <run marker> <progress event> <step>...: plays a worker
// for the client's stop. "status=<line>" publishes a status line as the
// worker does and signals the event; "await-marker-gone" waits for the stop
// request; then "end" ends, "linger" stays until killed, "die" is killed
// without another word.
int scriptMode(int argc, char** argv) {
  const std::string status = argv[2], marker = argv[3], progress = argv[4];
  for (int i = 5; i < argc; ++i) {
    std::string step = argv[i];
    if (step.rfind("status=", 0) == 0) {
      if (tessaline::writeWorkerStatusAtomic(status, step.substr(7))) return 3;
      signalEvent(progress);
    } else if (step == "await-marker-gone") {
      awaitGone(marker);
    } else if (step == "end") {
      return 0;
    } else if (step == "linger") {
      for (;;) win::Sleep(win::INFINITE);
    } else if (step == "die") {
      ::raise(SIGKILL);
    } else {
      return 2;
    }
  }
  return 0;
}

// -await-marker <marker> <status>: a worker stand-in that answers the stop
// request (its marker deleted) with "down".
int awaitMarkerMode(char** argv) {
  while (tessaline::workerShouldRun(argv[2])) win::Sleep(20);
  return tessaline::writeWorkerStatusAtomic(argv[3], "down") ? 1 : 0;
}

// -adapter-leave <luid file> <ready event>: makes one of the worker's
// adapters, configures it, writes its LUID and stays until killed, leaving
// the adapter behind as a worker that dies does.
int adapterLeaveMode(char** argv) {
  if (tessaline::wintun::configureEmbeddedWintun()) return 2;
  auto adapter =
      tessaline::wintun::CreateAdapter("KorvestaneApps-1a2c-7", "WireGuard", std::nullopt);
  if (!adapter.ok()) return 3;
  uint64_t luid = (*adapter)->LUID();
  if (tessaline::configureInterface(luid, *base::ipPrefix::parse("10.255.255.9/30"),
                                    {*base::ipAddress::parse("10.255.255.10")}, 1420, {})) {
    return 4;
  }
  std::ofstream(argv[2]) << luid;
  signalEvent(argv[3]);
  for (;;) win::Sleep(win::INFINITE);
}

// -road-client <out file> <up event> <name> <endpoint> <address> <server
// key> <our key>: a client that connects to one node, writes its worker's
// status path and process id (or "error: ...") and stays until
// killed.
int roadClientMode(char** argv) {
  auto t = tessaline::startTunnelCancelable(
      "amneziawg", {}, "auto", false, nullptr,
      tessaline::testing::roadServer({argv[4], argv[5], argv[6], argv[7], argv[8]}), nullptr);
  {
    std::ofstream out(argv[2], std::ios::binary);
    if (t.ok()) {
      out << (*t)->statusPath << "\n" << win::GetProcessId((*t)->workerProcess.get()) << "\n";
    } else {
      out << "error: " << t.error().message() << "\n";
    }
  }
  signalEvent(argv[3]);
  if (!t.ok()) return 1;
  for (;;) win::Sleep(win::INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "-pipe-receive") == 0) return receiveMode(argv);
  if (argc == 4 && std::strcmp(argv[1], "-pipe-hold") == 0) return holdMode(argv);
  if (argc == 3 && std::strcmp(argv[1], "-mutex-hold") == 0) return mutexHoldMode(argv);
  if (argc >= 5 && std::strcmp(argv[1], "-script") == 0) return scriptMode(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "-await-marker") == 0) return awaitMarkerMode(argv);
  if (argc == 4 && std::strcmp(argv[1], "-adapter-leave") == 0) return adapterLeaveMode(argv);
  if (argc == 9 && std::strcmp(argv[1], "-road-client") == 0) return roadClientMode(argv);
  // The program's own roles, as the launch starts the running executable.
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
