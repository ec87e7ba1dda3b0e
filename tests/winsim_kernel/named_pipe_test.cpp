#include <cstring>
#include <thread>

#include "platform/win/aclapi.h"
#include "platform/win/fileapi.h"
#include "platform/win/namedpipeapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/sddl.h"
#include "platform/win/shellapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/sim_control.h"
#include "testbed/topology/build_tree.h"
#include "tests/winsim_kernel/host_fixture.h"

namespace {

using namespace winsim_test;

constexpr win::DWORD kConfigOpenMode = 0x40080002;  // outbound, first instance, overlapped
constexpr win::DWORD kConfigPipeMode = 8;           // remote clients rejected
constexpr win::DWORD kConfigOutBuffer = 4194308;
constexpr const char* kConfigSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

class NamedPipeTest : public HostTest {
 protected:
  // A pipe with the configuration pipe's properties.
  win::HANDLE createConfigPipe(const std::u16string& name, const char* sddl = kConfigSddl) {
    win::PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl).c_str(), 1, &sd,
                                                                          nullptr));
    win::SECURITY_ATTRIBUTES sa{sizeof(win::SECURITY_ATTRIBUTES), sd, win::FALSE};
    win::HANDLE h = win::CreateNamedPipeW(name.c_str(), kConfigOpenMode, kConfigPipeMode, 1,
                                          kConfigOutBuffer, 0, 0, &sa);
    win::LocalFree(sd);
    return h;
  }
  static win::HANDLE openClient(const std::u16string& name, win::DWORD flags = 0x110080) {
    return win::CreateFileW(name.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, flags,
                            nullptr);
  }
  void elevate(bool on) { ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(on)); }
};

// An OVERLAPPED with its own manual-reset event.
struct Overlapped {
  win::OVERLAPPED ov{};
  explicit Overlapped(const char16_t* eventName = nullptr) {
    ov.hEvent = win::CreateEventW(nullptr, win::TRUE, win::FALSE, eventName);
  }
  ~Overlapped() { win::CloseHandle(ov.hEvent); }
};

TEST_F(NamedPipeTest, OneInstanceOnly) {
  const auto name = W("\\\\.\\pipe\\TestPipe-one");
  win::HANDLE server = createConfigPipe(name);
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);

  // A first-instance creation of an existing name is refused, and so is a
  // further instance by a process the access list leaves out.
  EXPECT_EQ(createConfigPipe(W("\\\\.\\PIPE\\testpipe-ONE")), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(win::CreateNamedPipeW(name.c_str(), 0x40000002, 0, 1, 0, 0, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // Where the creator may add instances, the limit of one holds.
  const auto open = W("\\\\.\\pipe\\TestPipe-default");
  win::HANDLE plain = win::CreateNamedPipeW(open.c_str(), 0x40000002, 0, 1, 0, 0, 0, nullptr);
  ASSERT_NE(plain, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::CreateNamedPipeW(open.c_str(), 0x40000002, 0, 1, 0, 0, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
  win::CloseHandle(plain);

  // Once closed, the name can be created again.
  win::CloseHandle(server);
  server = createConfigPipe(name);
  EXPECT_NE(server, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(server);
}

TEST_F(NamedPipeTest, ClientOpenErrors) {
  const auto name = W("\\\\.\\pipe\\TestPipe-open");
  elevate(true);
  EXPECT_EQ(openClient(name), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  win::HANDLE server = createConfigPipe(name);
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);

  // Only elevated processes pass the access list.
  elevate(false);
  EXPECT_EQ(openClient(name), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  elevate(true);
  // The pipe is outbound: a client cannot ask to write.
  EXPECT_EQ(win::CreateFileW(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                             win::OPEN_EXISTING, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);

  win::HANDLE first = openClient(name);
  ASSERT_NE(first, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(openClient(name), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
  EXPECT_FALSE(win::WaitNamedPipeW(name.c_str(), 1));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SEM_TIMEOUT);

  // After a disconnect the instance takes a new client.
  Overlapped connect;
  EXPECT_FALSE(win::ConnectNamedPipe(server, &connect.ov));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);
  EXPECT_TRUE(win::DisconnectNamedPipe(server));
  EXPECT_TRUE(win::WaitNamedPipeW(name.c_str(), win::NMPWAIT_WAIT_FOREVER));
  win::HANDLE second = openClient(name);
  EXPECT_NE(second, win::INVALID_HANDLE_VALUE);
  for (win::HANDLE h : {first, second, server}) win::CloseHandle(h);
}

TEST_F(NamedPipeTest, OverlappedConnectPendsThenCompletes) {
  const auto name = W("\\\\.\\pipe\\TestPipe-connect");
  elevate(true);
  win::HANDLE server = createConfigPipe(name);
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);
  Overlapped connect;
  ASSERT_FALSE(win::ConnectNamedPipe(server, &connect.ov));
  ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
  win::DWORD n = 0;
  EXPECT_FALSE(win::GetOverlappedResult(server, &connect.ov, &n, win::FALSE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_IO_INCOMPLETE);

  win::HANDLE client = openClient(name);
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::WaitForSingleObject(connect.ov.hEvent, 60000), win::WAIT_OBJECT_0);
  EXPECT_TRUE(win::GetOverlappedResult(server, &connect.ov, &n, win::FALSE));

  // Both ends name the other's process.
  win::ULONG clientPid = 0, serverPid = 0;
  EXPECT_TRUE(win::GetNamedPipeClientProcessId(server, &clientPid));
  EXPECT_TRUE(win::GetNamedPipeServerProcessId(client, &serverPid));
  EXPECT_EQ(clientPid, win::GetCurrentProcessId());
  EXPECT_EQ(serverPid, win::GetCurrentProcessId());
  win::CloseHandle(client);
  win::CloseHandle(server);
}

TEST_F(NamedPipeTest, CancelledOperationsCompleteAborted) {
  const auto name = W("\\\\.\\pipe\\TestPipe-cancel");
  elevate(true);
  win::HANDLE server = createConfigPipe(name);
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);

  Overlapped connect;
  EXPECT_FALSE(win::CancelIoEx(server, &connect.ov));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_FOUND);
  ASSERT_FALSE(win::ConnectNamedPipe(server, &connect.ov));
  ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
  EXPECT_TRUE(win::CancelIoEx(server, &connect.ov));
  win::DWORD n = 0;
  EXPECT_FALSE(win::GetOverlappedResult(server, &connect.ov, &n, win::TRUE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(win::WaitForSingleObject(connect.ov.hEvent, 0), win::WAIT_OBJECT_0);

  // A read that waits for data is cancelled the same way.
  win::HANDLE client = openClient(name, win::FILE_FLAG_OVERLAPPED);
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  Overlapped read;
  char buf[16];
  ASSERT_FALSE(win::ReadFile(client, buf, sizeof buf, nullptr, &read.ov));
  ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
  EXPECT_TRUE(win::CancelIoEx(client, nullptr));
  EXPECT_FALSE(win::GetOverlappedResult(client, &read.ov, &n, win::TRUE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_OPERATION_ABORTED);
  win::CloseHandle(client);
  win::CloseHandle(server);
}

// Closes a handle however the test ends.
struct OwnedHandle {
  win::HANDLE h;
  ~OwnedHandle() {
    if (h != win::INVALID_HANDLE_VALUE) win::CloseHandle(h);
  }
};

// A finished operation has set its event by the time its result is seen, and
// a reused OVERLAPPED is never signalled by the operation before it. Many
// rounds, as the faults this catches are races between two threads; a named
// event is slow to set, which widens the window.
TEST_F(NamedPipeTest, ReusedOverlappedSignalsOnlyItsOwnOperation) {
  const auto name = W("\\\\.\\pipe\\TestPipe-reuse");
  elevate(true);
  OwnedHandle server{createConfigPipe(name)};
  ASSERT_NE(server.h, win::INVALID_HANDLE_VALUE);
  OwnedHandle client{openClient(name, win::FILE_FLAG_OVERLAPPED)};
  ASSERT_NE(client.h, win::INVALID_HANDLE_VALUE);
  Overlapped connect;
  EXPECT_FALSE(win::ConnectNamedPipe(server.h, &connect.ov));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);

  for (const char16_t* eventName :
       {static_cast<const char16_t*>(nullptr), u"Local\\TestPipe-reuse-event"}) {
    SCOPED_TRACE(eventName ? "named event" : "local event");
    Overlapped read(eventName);
    char byte = 0;
    win::DWORD n = 0;
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      ASSERT_FALSE(win::ReadFile(client.h, &byte, 1, nullptr, &read.ov));
      ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
      ASSERT_EQ(win::WaitForSingleObject(read.ov.hEvent, 0), win::WAIT_TIMEOUT);
      char sent = static_cast<char>(round);
      ASSERT_TRUE(win::WriteFile(server.h, &sent, 1, &n, nullptr));
      ASSERT_TRUE(win::GetOverlappedResult(client.h, &read.ov, &n, win::TRUE));
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(byte, sent);
      ASSERT_EQ(win::WaitForSingleObject(read.ov.hEvent, 0), win::WAIT_OBJECT_0);
    }
    // Reused while still pending, the earlier read ends aborted before the
    // new one starts, and only the new one completes into the OVERLAPPED.
    ASSERT_FALSE(win::ReadFile(client.h, &byte, 1, nullptr, &read.ov));
    ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
    byte = 0;
    char second = 0;
    ASSERT_FALSE(win::ReadFile(client.h, &second, 1, nullptr, &read.ov));
    ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
    EXPECT_EQ(win::WaitForSingleObject(read.ov.hEvent, 0), win::WAIT_TIMEOUT);
    ASSERT_TRUE(win::WriteFile(server.h, "z", 1, &n, nullptr));
    ASSERT_TRUE(win::GetOverlappedResult(client.h, &read.ov, &n, win::TRUE));
    EXPECT_EQ(second, 'z');
    EXPECT_EQ(byte, 0);
  }
}

TEST_F(NamedPipeTest, FrameThenEndOfStream) {
  const auto name = W("\\\\.\\pipe\\TestPipe-frame");
  elevate(true);
  win::HANDLE server = createConfigPipe(name);
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);
  win::HANDLE client = openClient(name);
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  Overlapped connect;
  EXPECT_FALSE(win::ConnectNamedPipe(server, &connect.ov));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED);

  // The largest frame: the out buffer takes it whole, or the write pends
  // until the reader has taken enough.
  std::string frame(kConfigOutBuffer, '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    win::DWORD n = 0;
    while (received.size() < frame.size() && win::ReadFile(client, buf, sizeof buf, &n, nullptr))
      received.append(buf, n);
  });
  Overlapped write;
  win::DWORD written = 0;
  if (!win::WriteFile(server, frame.data(), static_cast<win::DWORD>(frame.size()), &written,
                      &write.ov)) {
    ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
    ASSERT_EQ(win::WaitForSingleObject(write.ov.hEvent, 60000), win::WAIT_OBJECT_0);
    ASSERT_TRUE(win::GetOverlappedResult(server, &write.ov, &written, win::FALSE));
  }
  EXPECT_EQ(written, frame.size());
  reader.join();
  EXPECT_TRUE(received == frame);

  // The server's close is the end of the stream for the client.
  win::CloseHandle(server);
  char byte;
  win::DWORD n = 0;
  EXPECT_FALSE(win::ReadFile(client, &byte, 1, &n, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
  win::CloseHandle(client);
}

TEST_F(NamedPipeTest, ClosedClientBreaksTheServerEnd) {
  const auto name = W("\\\\.\\pipe\\TestPipe-broken");
  elevate(true);
  win::HANDLE server = createConfigPipe(name);
  win::HANDLE client = openClient(name);
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  Overlapped connect;
  win::ConnectNamedPipe(server, &connect.ov);
  win::DWORD n = 0;
  ASSERT_TRUE(win::WriteFile(server, "abc", 3, &n, nullptr));
  win::CloseHandle(client);
  // Unread bytes are lost with the client; a flush and a write both fail.
  EXPECT_FALSE(win::FlushFileBuffers(server));
  EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
  EXPECT_FALSE(win::WriteFile(server, "d", 1, &n, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_DATA);
  // The instance stays taken until the server disconnects it.
  EXPECT_EQ(openClient(name), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
  win::CloseHandle(server);
}

TEST_F(NamedPipeTest, GetSecurityInfoReadsTheCreatorsDescriptor) {
  elevate(true);
  win::HANDLE server = createConfigPipe(W("\\\\.\\pipe\\TestPipe-sd"));
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);
  win::PSID owner = nullptr;
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(win::GetSecurityInfo(server, win::SE_KERNEL_OBJECT,
                                 win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, nullptr, nullptr, &sd),
            win::ERROR_SUCCESS);
  win::LPWSTR text = nullptr;
  ASSERT_TRUE(
      win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, 1, 0xFF, &text, nullptr));
  // Generic rights are stored as the pipe's own rights, as Windows keeps them.
  EXPECT_EQ(std::u16string(text), u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  win::LocalFree(text);
  win::LocalFree(sd);
  win::CloseHandle(server);
}

// The configuration handoff across processes: a client that is not elevated
// serves the pipe, the worker it starts elevated reads it.
TEST_F(NamedPipeTest, ElevatedChildReadsFromItsParentsPipe) {
  const std::string name = "\\\\.\\pipe\\TestPipe-handoff";
  win::HANDLE server = createConfigPipe(W(name));
  ASSERT_NE(server, win::INVALID_HANDLE_VALUE);
  auto out = (dir() / "handoff.txt").string();
  auto params = W("pipe-read \"" + name + "\" \"" + out + "\"");
  auto file = W(tessaline::testbed::builtFile(WINSIM_KERNEL_HELPER));
  auto verb = W("runas");
  win::SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = win::SEE_MASK_NOCLOSEPROCESS | win::SEE_MASK_NOASYNC;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = win::SW_SHOWNORMAL;
  ASSERT_TRUE(win::ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, nullptr);

  Overlapped connect;
  if (!win::ConnectNamedPipe(server, &connect.ov)) {
    win::DWORD e = win::GetLastError();
    ASSERT_TRUE(e == win::ERROR_IO_PENDING || e == win::ERROR_PIPE_CONNECTED) << e;
    win::DWORD n = 0;
    if (e == win::ERROR_IO_PENDING) {
      ASSERT_TRUE(win::GetOverlappedResult(server, &connect.ov, &n, win::TRUE));
    }
  }
  win::ULONG clientPid = 0;
  ASSERT_TRUE(win::GetNamedPipeClientProcessId(server, &clientPid));
  EXPECT_EQ(clientPid, win::GetProcessId(info.hProcess));
  win::DWORD n = 0;
  ASSERT_TRUE(win::WriteFile(server, "config", 6, &n, nullptr));
  EXPECT_TRUE(win::FlushFileBuffers(server));
  win::CloseHandle(server);
  EXPECT_EQ(win::WaitForSingleObject(info.hProcess, 60000), win::WAIT_OBJECT_0);
  win::CloseHandle(info.hProcess);
  EXPECT_EQ(readFile(out),
            "server " + std::to_string(win::GetCurrentProcessId()) + "\ndata config\nend 109\n");
}

}  // namespace
