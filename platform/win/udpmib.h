// Rows of the UDP listener tables with their owning process. Addresses and
// ports are in network byte order, a port in the low 16 bits of its DWORD.
#pragma once

#include "platform/win/netioapi.h"
#include "platform/win/windows_base.h"

namespace win {

struct MIB_UDPROW_OWNER_PID {
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwOwningPid;
};
using PMIB_UDPROW_OWNER_PID = MIB_UDPROW_OWNER_PID*;

struct MIB_UDPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_UDPROW_OWNER_PID table[ANY_SIZE];
};
using PMIB_UDPTABLE_OWNER_PID = MIB_UDPTABLE_OWNER_PID*;

struct MIB_UDP6ROW_OWNER_PID {
  UCHAR ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  DWORD dwOwningPid;
};
using PMIB_UDP6ROW_OWNER_PID = MIB_UDP6ROW_OWNER_PID*;

struct MIB_UDP6TABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_UDP6ROW_OWNER_PID table[ANY_SIZE];
};
using PMIB_UDP6TABLE_OWNER_PID = MIB_UDP6TABLE_OWNER_PID*;

}  // namespace win
