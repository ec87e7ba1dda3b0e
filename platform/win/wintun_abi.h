// The exported calls of the Wintun library, as function types: the library
// of the simulated host defines them and the binding resolves them by name.
#pragma once

#include "platform/win/ifdef.h"
#include "platform/win/windows_base.h"

namespace wintun_abi {

using win::BOOL;
using win::BYTE;
using win::DWORD;
using win::DWORD64;
using win::GUID;
using win::HANDLE;
using win::LPCWSTR;
using win::NET_LUID;

using WINTUN_ADAPTER_HANDLE = void*;
using WINTUN_SESSION_HANDLE = void*;

enum WINTUN_LOGGER_LEVEL : int {
  WINTUN_LOG_INFO = 0,
  WINTUN_LOG_WARN = 1,
  WINTUN_LOG_ERR = 2,
};

// Timestamp: Windows file time (100 ns units since 1601).
using WINTUN_LOGGER_CALLBACK = void (*)(WINTUN_LOGGER_LEVEL Level, DWORD64 Timestamp,
                                        LPCWSTR Message);

inline constexpr DWORD WINTUN_MIN_RING_CAPACITY = 0x20000;    // 128 KiB
inline constexpr DWORD WINTUN_MAX_RING_CAPACITY = 0x4000000;  // 64 MiB
inline constexpr DWORD WINTUN_MAX_IP_PACKET_SIZE = 0xFFFF;

using WintunCreateAdapterFunc = WINTUN_ADAPTER_HANDLE (*)(LPCWSTR Name, LPCWSTR TunnelType,
                                                          const GUID* RequestedGUID);
using WintunOpenAdapterFunc = WINTUN_ADAPTER_HANDLE (*)(LPCWSTR Name);
using WintunCloseAdapterFunc = void (*)(WINTUN_ADAPTER_HANDLE Adapter);
using WintunDeleteDriverFunc = BOOL (*)();
using WintunGetAdapterLUIDFunc = void (*)(WINTUN_ADAPTER_HANDLE Adapter, NET_LUID* Luid);
using WintunGetRunningDriverVersionFunc = DWORD (*)();
using WintunSetLoggerFunc = void (*)(WINTUN_LOGGER_CALLBACK NewLogger);
using WintunStartSessionFunc = WINTUN_SESSION_HANDLE (*)(WINTUN_ADAPTER_HANDLE Adapter,
                                                         DWORD Capacity);
using WintunEndSessionFunc = void (*)(WINTUN_SESSION_HANDLE Session);
using WintunGetReadWaitEventFunc = HANDLE (*)(WINTUN_SESSION_HANDLE Session);
using WintunReceivePacketFunc = BYTE* (*)(WINTUN_SESSION_HANDLE Session, DWORD* PacketSize);
using WintunReleaseReceivePacketFunc = void (*)(WINTUN_SESSION_HANDLE Session, const BYTE* Packet);
using WintunAllocateSendPacketFunc = BYTE* (*)(WINTUN_SESSION_HANDLE Session, DWORD PacketSize);
using WintunSendPacketFunc = void (*)(WINTUN_SESSION_HANDLE Session, const BYTE* Packet);

}  // namespace wintun_abi
