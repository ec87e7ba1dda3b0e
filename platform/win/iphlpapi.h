// Adapter listing and best-interface lookup of the Windows API subset, under
// their SDK names; includes the route, address and interface records.
#pragma once

#include "platform/win/ifdef.h"
#include "platform/win/iprtrmib.h"
#include "platform/win/netioapi.h"
#include "platform/win/tcpmib.h"
#include "platform/win/udpmib.h"
#include "platform/win/windows_base.h"
#include "platform/win/ws2def.h"

namespace win {

inline constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;
inline constexpr size_t MAX_DHCPV6_DUID_LENGTH = 130;

// GetAdaptersAddresses flags.
inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
inline constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;
inline constexpr ULONG GAA_FLAG_INCLUDE_WINS_INFO = 0x0040;
inline constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;
inline constexpr ULONG GAA_FLAG_INCLUDE_ALL_INTERFACES = 0x0100;

// IP_ADAPTER_ADDRESSES Flags bits.
inline constexpr ULONG IP_ADAPTER_DDNS_ENABLED = 0x0001;
inline constexpr ULONG IP_ADAPTER_DHCP_ENABLED = 0x0004;
inline constexpr ULONG IP_ADAPTER_RECEIVE_ONLY = 0x0008;
inline constexpr ULONG IP_ADAPTER_NO_MULTICAST = 0x0010;
inline constexpr ULONG IP_ADAPTER_IPV4_ENABLED = 0x0080;
inline constexpr ULONG IP_ADAPTER_IPV6_ENABLED = 0x0100;

struct IP_ADAPTER_UNICAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  IP_PREFIX_ORIGIN PrefixOrigin;
  IP_SUFFIX_ORIGIN SuffixOrigin;
  IP_DAD_STATE DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UINT8 OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct IP_ADAPTER_ANYCAST_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_ANYCAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};
using IP_ADAPTER_MULTICAST_ADDRESS = IP_ADAPTER_ANYCAST_ADDRESS;
using PIP_ADAPTER_ANYCAST_ADDRESS = IP_ADAPTER_ANYCAST_ADDRESS*;
using PIP_ADAPTER_MULTICAST_ADDRESS = IP_ADAPTER_ANYCAST_ADDRESS*;

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Reserved;
    };
  };
  IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};
using PIP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;
using IP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS;
using PIP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;
using IP_ADAPTER_WINS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS;
using PIP_ADAPTER_WINS_SERVER_ADDRESS = IP_ADAPTER_DNS_SERVER_ADDRESS*;

struct IP_ADAPTER_PREFIX {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD Flags;
    };
  };
  IP_ADAPTER_PREFIX* Next;
  SOCKET_ADDRESS Address;
  ULONG PrefixLength;
};
using PIP_ADAPTER_PREFIX = IP_ADAPTER_PREFIX*;

struct IP_ADAPTER_DNS_SUFFIX {
  IP_ADAPTER_DNS_SUFFIX* Next;
  WCHAR String[256];
};
using PIP_ADAPTER_DNS_SUFFIX = IP_ADAPTER_DNS_SUFFIX*;

struct IP_ADAPTER_ADDRESSES {
  union {
    ULONGLONG Alignment;
    struct {
      ULONG Length;
      DWORD IfIndex;
    };
  };
  IP_ADAPTER_ADDRESSES* Next;
  PCHAR AdapterName;  // the interface GUID in braces
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  PIP_ADAPTER_ANYCAST_ADDRESS FirstAnycastAddress;
  PIP_ADAPTER_MULTICAST_ADDRESS FirstMulticastAddress;
  PIP_ADAPTER_DNS_SERVER_ADDRESS FirstDnsServerAddress;
  PWCHAR DnsSuffix;
  PWCHAR Description;
  PWCHAR FriendlyName;  // the interface alias
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  IFTYPE IfType;
  IF_OPER_STATUS OperStatus;
  IF_INDEX Ipv6IfIndex;
  ULONG ZoneIndices[16];
  PIP_ADAPTER_PREFIX FirstPrefix;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  PIP_ADAPTER_WINS_SERVER_ADDRESS FirstWinsServerAddress;
  PIP_ADAPTER_GATEWAY_ADDRESS FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  IF_LUID Luid;
  SOCKET_ADDRESS Dhcpv4Server;
  NET_IF_COMPARTMENT_ID CompartmentId;
  NET_IF_NETWORK_GUID NetworkGuid;
  NET_IF_CONNECTION_TYPE ConnectionType;
  TUNNEL_TYPE TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  PIP_ADAPTER_DNS_SUFFIX FirstDnsSuffix;
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;
using IP_ADAPTER_ADDRESSES_LH = IP_ADAPTER_ADDRESSES;

// Family AF_UNSPEC, AF_INET or AF_INET6. Fills the caller's buffer; when it
// is too small, ERROR_BUFFER_OVERFLOW with *SizePointer set to the size
// needed. ERROR_NO_DATA when there is no adapter. The DNS servers are the
// interface's static NameServer values, else its DhcpNameServer values.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                           PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);

// The index of the interface Windows would send to pDestAddr through.
DWORD GetBestInterfaceEx(SOCKADDR* pDestAddr, PDWORD pdwBestIfIndex);

// The TCP sockets of the calling thread's network (ulAf AF_INET or AF_INET6,
// TableClass TCP_TABLE_OWNER_PID_ALL or TCP_TABLE_OWNER_PID_CONNECTIONS) as a
// MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID, connections in every
// state (SYN-SENT included), sorted by local then remote address and port
// when bOrder is set. An IPv6 socket connected to an IPv4-mapped address is
// an IPv4 row. When *pdwSize is too small (or pTcpTable is null),
// ERROR_INSUFFICIENT_BUFFER with *pdwSize set to the size needed; the table
// may grow before the next call. Other classes: ERROR_NOT_SUPPORTED.
DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG Reserved);
// The bound UDP sockets, as MIB_UDPTABLE_OWNER_PID or MIB_UDP6TABLE_OWNER_PID
// (TableClass UDP_TABLE_OWNER_PID), sorted by local address and port when
// bOrder is set; the same sizing as GetExtendedTcpTable.
DWORD GetExtendedUdpTable(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          UDP_TABLE_CLASS TableClass, ULONG Reserved);

}  // namespace win
