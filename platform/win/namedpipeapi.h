// Named pipes. Names are "\\.\pipe\" and the pipe's own name, compared
// without case; every process of the host sees them.
#pragma once

#include "platform/win/fileapi.h"
#include "platform/win/windows_base.h"

namespace win {

// Open modes.
constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

// Pipe modes.
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;

constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_BAD_PIPE = 230;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES securityAttributes);
BOOL ConnectNamedPipe(HANDLE namedPipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE namedPipe);
BOOL WaitNamedPipeW(LPCWSTR namedPipeName, DWORD timeOut);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId);

}  // namespace win
