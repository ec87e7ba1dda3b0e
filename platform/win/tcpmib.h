// Rows of the TCP connection tables with their owning process. Addresses and
// ports are in network byte order, a port in the low 16 bits of its DWORD.
#pragma once

#include "platform/win/netioapi.h"
#include "platform/win/windows_base.h"

namespace win {

enum MIB_TCP_STATE : DWORD {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};

struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;  // a MIB_TCP_STATE
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;  // 0 when no process holds the socket (TIME-WAIT)
};
using PMIB_TCPROW_OWNER_PID = MIB_TCPROW_OWNER_PID*;

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[ANY_SIZE];
};
using PMIB_TCPTABLE_OWNER_PID = MIB_TCPTABLE_OWNER_PID*;

struct MIB_TCP6ROW_OWNER_PID {
  UCHAR ucLocalAddr[16];
  DWORD dwLocalScopeId;
  DWORD dwLocalPort;
  UCHAR ucRemoteAddr[16];
  DWORD dwRemoteScopeId;
  DWORD dwRemotePort;
  DWORD dwState;
  DWORD dwOwningPid;
};
using PMIB_TCP6ROW_OWNER_PID = MIB_TCP6ROW_OWNER_PID*;

struct MIB_TCP6TABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCP6ROW_OWNER_PID table[ANY_SIZE];
};
using PMIB_TCP6TABLE_OWNER_PID = MIB_TCP6TABLE_OWNER_PID*;

}  // namespace win
