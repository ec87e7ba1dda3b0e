// What the simulated host lends its Wintun library: the library is a shared
// object mapped from memory, and it reaches the executable's host layer
// (last error, handle table, interface records, namespace guard) through
// this table, which the executable exports under one C name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/windows_base.h"

extern "C" {

struct TessalineWintunHost {
  uint32_t version;  // kTessalineWintunHostVersion
  void (*setLastError)(uint32_t code);
  uint32_t (*getLastError)();
  // 0 when network changes may be made here, else a Windows code.
  uint32_t (*guard)();
  // A manual-reset event of the handle table.
  void* (*eventCreate)();
  void (*eventSet)(void* handle, int signalled);
  void (*eventClose)(void* handle);
  // Records a TUN link of the current namespace as a Wintun adapter:
  // alias, "<tunnel type> Tunnel" description, type 53, the requested GUID
  // (or a fresh one). Gives the LUID; returns a Windows code.
  uint32_t (*registerAdapter)(const char* kernelName, const char16_t* alias,
                              const char16_t* tunnelType, const win::GUID* requestedGuid,
                              uint64_t* luid);
  // The Wintun adapter of that alias: its kernel link name and LUID.
  uint32_t (*findAdapter)(const char16_t* alias, char* kernelName, size_t kernelNameSize,
                          uint64_t* luid);
  // The adapter's driver discard counters, which the interface row reports,
  // indexed by the constants below; null when the host cannot keep them.
  // They stay valid until the process ends and take atomic additions.
  uint64_t* (*discardCounters)(uint64_t luid);
};

}  // extern "C"

inline constexpr uint32_t kTessalineWintunHostVersion = 2;

// A packet the system sent that the session's receive ring had no room for.
inline constexpr size_t kTessalineWintunOutboundDiscards = 0;
// A packet of the send ring that the system refused.
inline constexpr size_t kTessalineWintunInboundDiscards = 1;
inline constexpr size_t kTessalineWintunDiscardCounters = 2;
inline constexpr const char* kTessalineWintunHostSymbol = "tessaline_winsim_wintun_host";
