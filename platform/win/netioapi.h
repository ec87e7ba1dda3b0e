// IP Helper records and calls of the Windows API subset (routes, unicast
// addresses, interface rows, conversions, per-interface DNS, change
// notifications), under their SDK names. Every call returns a Windows error
// code (0 on success) unless it is declared VOID.
#pragma once

#include "platform/win/ifdef.h"
#include "platform/win/windows_base.h"
#include "platform/win/ws2def.h"

namespace win {

using NETIO_STATUS = DWORD;
using PCHAR = char*;
using PWCHAR = WCHAR*;
using LARGE_INTEGER_QUAD = LONGLONG;

// Codes the IP Helper calls give beside those of windows_base.h.
inline constexpr DWORD ERROR_ADDRESS_NOT_ASSOCIATED = 1228;
inline constexpr DWORD ERROR_NETWORK_ACCESS_DENIED = 65;
// The process is out of handles or the system out of pool.
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

inline constexpr ULONG ANY_SIZE = 1;

// ---- Routes ----

struct IP_ADDRESS_PREFIX {
  SOCKADDR_INET Prefix;
  UINT8 PrefixLength;
};

enum NL_ROUTE_PROTOCOL : ULONG {
  RouteProtocolOther = 1,
  RouteProtocolLocal = 2,
  RouteProtocolNetMgmt = 3,
  RouteProtocolIcmp = 4,
  MIB_IPPROTO_OTHER = 1,
  MIB_IPPROTO_LOCAL = 2,
  MIB_IPPROTO_NETMGMT = 3,
  MIB_IPPROTO_ICMP = 4,
  MIB_IPPROTO_NT_AUTOSTATIC = 10002,
  MIB_IPPROTO_NT_STATIC = 10006,
};

enum NL_ROUTE_ORIGIN : ULONG {
  NlroManual = 0,
  NlroWellKnown = 1,
  NlroDHCP = 2,
  NlroRouterAdvertisement = 3,
  Nlro6to4 = 4,
};

struct MIB_IPFORWARD_ROW2 {
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  IP_ADDRESS_PREFIX DestinationPrefix;
  SOCKADDR_INET NextHop;
  UCHAR SitePrefixLength;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG Metric;  // the route's own metric; the effective one adds the interface metric
  NL_ROUTE_PROTOCOL Protocol;
  BOOLEAN Loopback;
  BOOLEAN AutoconfigureAddress;
  BOOLEAN Publish;
  BOOLEAN Immortal;
  ULONG Age;
  NL_ROUTE_ORIGIN Origin;
};
using PMIB_IPFORWARD_ROW2 = MIB_IPFORWARD_ROW2*;

struct MIB_IPFORWARD_TABLE2 {
  ULONG NumEntries;
  MIB_IPFORWARD_ROW2 Table[ANY_SIZE];
};
using PMIB_IPFORWARD_TABLE2 = MIB_IPFORWARD_TABLE2*;

// Family AF_UNSPEC gives both families.
NETIO_STATUS GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table);
// Looks a route up by interface (LUID, or index when the LUID is 0),
// destination prefix and next hop; fills the rest. ERROR_NOT_FOUND when absent.
NETIO_STATUS GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
void InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row);
// ERROR_OBJECT_ALREADY_EXISTS when a route with the same interface,
// destination prefix and next hop is present, whatever its metric.
NETIO_STATUS CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row);
NETIO_STATUS DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row);
// The route Windows would use to reach DestinationAddress, and the source
// address it would pick. InterfaceLuid (or InterfaceIndex) restricts the lookup.
NETIO_STATUS GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex,
                           const SOCKADDR_INET* SourceAddress,
                           const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions,
                           PMIB_IPFORWARD_ROW2 BestRoute, SOCKADDR_INET* BestSourceAddress);

// ---- Unicast addresses ----

enum NL_PREFIX_ORIGIN : ULONG {
  IpPrefixOriginOther = 0,
  IpPrefixOriginManual = 1,
  IpPrefixOriginWellKnown = 2,
  IpPrefixOriginDhcp = 3,
  IpPrefixOriginRouterAdvertisement = 4,
  IpPrefixOriginUnchanged = 16,
};
using IP_PREFIX_ORIGIN = NL_PREFIX_ORIGIN;

enum NL_SUFFIX_ORIGIN : ULONG {
  IpSuffixOriginOther = 0,
  IpSuffixOriginManual = 1,
  IpSuffixOriginWellKnown = 2,
  IpSuffixOriginDhcp = 3,
  IpSuffixOriginLinkLayerAddress = 4,
  IpSuffixOriginRandom = 5,
  IpSuffixOriginUnchanged = 16,
};
using IP_SUFFIX_ORIGIN = NL_SUFFIX_ORIGIN;

enum NL_DAD_STATE : ULONG {
  IpDadStateInvalid = 0,
  IpDadStateTentative = 1,
  IpDadStateDuplicate = 2,
  IpDadStateDeprecated = 3,
  IpDadStatePreferred = 4,
};
using IP_DAD_STATE = NL_DAD_STATE;

inline constexpr ULONG INFINITE_LIFETIME = 0xFFFFFFFF;

struct MIB_UNICASTIPADDRESS_ROW {
  SOCKADDR_INET Address;
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  NL_PREFIX_ORIGIN PrefixOrigin;
  NL_SUFFIX_ORIGIN SuffixOrigin;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  UINT8 OnLinkPrefixLength;
  BOOLEAN SkipAsSource;
  NL_DAD_STATE DadState;
  SCOPE_ID ScopeId;
  LONGLONG CreationTimeStamp;
};
using PMIB_UNICASTIPADDRESS_ROW = MIB_UNICASTIPADDRESS_ROW*;

struct MIB_UNICASTIPADDRESS_TABLE {
  ULONG NumEntries;
  MIB_UNICASTIPADDRESS_ROW Table[ANY_SIZE];
};
using PMIB_UNICASTIPADDRESS_TABLE = MIB_UNICASTIPADDRESS_TABLE*;

NETIO_STATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table);
NETIO_STATUS GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row);
void InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row);
// ERROR_OBJECT_ALREADY_EXISTS when the address is already on the interface.
NETIO_STATUS CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* Row);
NETIO_STATUS DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* Row);

// ---- Interface rows ----

struct NET_IF_OPER_STATUS_FLAGS {
  BOOLEAN HardwareInterface : 1;
  BOOLEAN FilterInterface : 1;
  BOOLEAN ConnectorPresent : 1;
  BOOLEAN NotAuthenticated : 1;
  BOOLEAN NotMediaConnected : 1;
  BOOLEAN Paused : 1;
  BOOLEAN LowPower : 1;
  BOOLEAN EndPointInterface : 1;
};

struct MIB_IF_ROW2 {
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  GUID InterfaceGuid;
  WCHAR Alias[IF_MAX_STRING_SIZE + 1];
  WCHAR Description[IF_MAX_STRING_SIZE + 1];
  ULONG PhysicalAddressLength;
  UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR PermanentPhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  ULONG Mtu;
  IFTYPE Type;
  TUNNEL_TYPE TunnelType;
  NDIS_MEDIUM MediaType;
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  NET_IF_ACCESS_TYPE AccessType;
  NET_IF_DIRECTION_TYPE DirectionType;
  NET_IF_OPER_STATUS_FLAGS InterfaceAndOperStatusFlags;
  IF_OPER_STATUS OperStatus;
  NET_IF_ADMIN_STATUS AdminStatus;
  NET_IF_MEDIA_CONNECT_STATE MediaConnectState;
  NET_IF_NETWORK_GUID NetworkGuid;
  NET_IF_CONNECTION_TYPE ConnectionType;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  ULONG64 InOctets;
  ULONG64 InUcastPkts;
  ULONG64 InNUcastPkts;
  ULONG64 InDiscards;
  ULONG64 InErrors;
  ULONG64 InUnknownProtos;
  ULONG64 InUcastOctets;
  ULONG64 InMulticastOctets;
  ULONG64 InBroadcastOctets;
  ULONG64 OutOctets;
  ULONG64 OutUcastPkts;
  ULONG64 OutNUcastPkts;
  ULONG64 OutDiscards;
  ULONG64 OutErrors;
  ULONG64 OutUcastOctets;
  ULONG64 OutMulticastOctets;
  ULONG64 OutBroadcastOctets;
  ULONG64 OutQLen;
};
using PMIB_IF_ROW2 = MIB_IF_ROW2*;

struct MIB_IF_TABLE2 {
  ULONG NumEntries;
  MIB_IF_ROW2 Table[ANY_SIZE];
};
using PMIB_IF_TABLE2 = MIB_IF_TABLE2*;

// Reads the row of InterfaceLuid, or of InterfaceIndex when the LUID is 0.
// ERROR_FILE_NOT_FOUND when no such interface exists.
NETIO_STATUS GetIfEntry2(PMIB_IF_ROW2 Row);
NETIO_STATUS GetIfTable2(PMIB_IF_TABLE2* Table);

// ---- IP-interface rows (per interface and family) ----

enum NL_ROUTER_DISCOVERY_BEHAVIOR : ULONG {
  RouterDiscoveryDisabled = 0,
  RouterDiscoveryEnabled = 1,
  RouterDiscoveryDhcp = 2,
  RouterDiscoveryUnchanged = 0xFFFFFFFF,
};

enum NL_LINK_LOCAL_ADDRESS_BEHAVIOR : ULONG {
  LinkLocalAlwaysOff = 0,
  LinkLocalDelayed = 1,
  LinkLocalAlwaysOn = 2,
  LinkLocalUnchanged = 0xFFFFFFFF,
};

struct NL_INTERFACE_OFFLOAD_ROD {
  BOOLEAN NlChecksumSupported : 1;
  BOOLEAN NlOptionsSupported : 1;
  BOOLEAN TlDatagramChecksumSupported : 1;
  BOOLEAN TlStreamChecksumSupported : 1;
  BOOLEAN TlStreamOptionsSupported : 1;
  BOOLEAN FastPathCompatible : 1;
  BOOLEAN TlLargeSendOffloadSupported : 1;
  BOOLEAN TlGiantSendOffloadSupported : 1;
};

inline constexpr size_t ScopeLevelCount = 16;

struct MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family;
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  ULONG MaxReassemblySize;
  ULONG64 InterfaceIdentifier;
  ULONG MinRouterAdvertisementInterval;
  ULONG MaxRouterAdvertisementInterval;
  BOOLEAN AdvertisingEnabled;
  BOOLEAN ForwardingEnabled;
  BOOLEAN WeakHostSend;
  BOOLEAN WeakHostReceive;
  BOOLEAN UseAutomaticMetric;
  BOOLEAN UseNeighborUnreachabilityDetection;
  BOOLEAN ManagedAddressConfigurationSupported;
  BOOLEAN OtherStatefulConfigurationSupported;
  BOOLEAN AdvertiseDefaultRoute;
  NL_ROUTER_DISCOVERY_BEHAVIOR RouterDiscoveryBehavior;
  ULONG DadTransmits;
  ULONG BaseReachableTime;
  ULONG RetransmitTime;
  ULONG PathMtuDiscoveryTimeout;
  NL_LINK_LOCAL_ADDRESS_BEHAVIOR LinkLocalAddressBehavior;
  ULONG LinkLocalAddressTimeout;
  ULONG ZoneIndices[ScopeLevelCount];
  ULONG SitePrefixLength;
  ULONG Metric;  // the interface metric, added to every route's own metric
  ULONG NlMtu;
  BOOLEAN Connected;
  BOOLEAN SupportsWakeUpPatterns;
  BOOLEAN SupportsNeighborDiscovery;
  BOOLEAN SupportsRouterDiscovery;
  ULONG ReachableTime;
  NL_INTERFACE_OFFLOAD_ROD TransmitOffload;
  NL_INTERFACE_OFFLOAD_ROD ReceiveOffload;
  BOOLEAN DisableDefaultRoutes;  // no default route through this interface while set
};
using PMIB_IPINTERFACE_ROW = MIB_IPINTERFACE_ROW*;

struct MIB_IPINTERFACE_TABLE {
  ULONG NumEntries;
  MIB_IPINTERFACE_ROW Table[ANY_SIZE];
};
using PMIB_IPINTERFACE_TABLE = MIB_IPINTERFACE_TABLE*;

void InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);
// Reads the row of Family and InterfaceLuid (or InterfaceIndex when the LUID is 0).
NETIO_STATUS GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);
// Writes Metric/UseAutomaticMetric, NlMtu and DisableDefaultRoutes; the other
// fields are read-only here.
NETIO_STATUS SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);
NETIO_STATUS GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table);

void FreeMibTable(PVOID Memory);

// ---- Conversions ----

NETIO_STATUS ConvertInterfaceIndexToLuid(NET_IFINDEX InterfaceIndex, PNET_LUID InterfaceLuid);
NETIO_STATUS ConvertInterfaceLuidToIndex(const NET_LUID* InterfaceLuid,
                                         PNET_IFINDEX InterfaceIndex);
NETIO_STATUS ConvertInterfaceLuidToGuid(const NET_LUID* InterfaceLuid, GUID* InterfaceGuid);
NETIO_STATUS ConvertInterfaceGuidToLuid(const GUID* InterfaceGuid, PNET_LUID InterfaceLuid);
// Length counts WCHARs including the terminating NUL; ERROR_NOT_ENOUGH_MEMORY
// when the alias does not fit.
NETIO_STATUS ConvertInterfaceLuidToAlias(const NET_LUID* InterfaceLuid, PWSTR InterfaceAlias,
                                         SIZE_T Length);
NETIO_STATUS ConvertInterfaceAliasToLuid(PCWSTR InterfaceAlias, PNET_LUID InterfaceLuid);

// ---- Per-interface DNS ----

inline constexpr ULONG DNS_INTERFACE_SETTINGS_VERSION1 = 1;

inline constexpr ULONG64 DNS_SETTING_IPV6 = 0x0001;
inline constexpr ULONG64 DNS_SETTING_NAMESERVER = 0x0002;
inline constexpr ULONG64 DNS_SETTING_SEARCHLIST = 0x0004;
inline constexpr ULONG64 DNS_SETTING_REGISTRATION_ENABLED = 0x0008;
inline constexpr ULONG64 DNS_SETTING_REGISTER_ADAPTER_NAME = 0x0010;
inline constexpr ULONG64 DNS_SETTING_DOMAIN = 0x0020;
inline constexpr ULONG64 DNS_SETTING_HOSTNAME = 0x0040;
inline constexpr ULONG64 DNS_SETTINGS_ENABLE_LLMNR = 0x0080;
inline constexpr ULONG64 DNS_SETTINGS_QUERY_ADAPTER_NAME = 0x0100;
inline constexpr ULONG64 DNS_SETTING_PROFILE_NAMESERVER = 0x0200;

struct DNS_INTERFACE_SETTINGS {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;  // comma- or blank-separated addresses; empty clears
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};

// Writes the interface's static name servers (IPv4, or IPv6 with
// DNS_SETTING_IPV6) and search list; the Tcpip/Tcpip6 interface keys of the
// registry follow.
DWORD SetInterfaceDnsSettings(GUID Interface, const DNS_INTERFACE_SETTINGS* Settings);
// Fills the strings of Settings (freed with FreeInterfaceDnsSettings).
DWORD GetInterfaceDnsSettings(GUID Interface, DNS_INTERFACE_SETTINGS* Settings);
void FreeInterfaceDnsSettings(DNS_INTERFACE_SETTINGS* Settings);

// ---- Change notifications ----

enum MIB_NOTIFICATION_TYPE : ULONG {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
};

// Callbacks run on a thread of the host layer; the row is valid during the
// call only and is null for MibInitialNotification.
using PIPFORWARD_CHANGE_CALLBACK = void (*)(PVOID CallerContext, PMIB_IPFORWARD_ROW2 Row,
                                            MIB_NOTIFICATION_TYPE NotificationType);
using PIPINTERFACE_CHANGE_CALLBACK = void (*)(PVOID CallerContext, PMIB_IPINTERFACE_ROW Row,
                                              MIB_NOTIFICATION_TYPE NotificationType);
using PUNICAST_IPADDRESS_CHANGE_CALLBACK = void (*)(PVOID CallerContext,
                                                    PMIB_UNICASTIPADDRESS_ROW Row,
                                                    MIB_NOTIFICATION_TYPE NotificationType);

NETIO_STATUS NotifyRouteChange2(ADDRESS_FAMILY AddressFamily, PIPFORWARD_CHANGE_CALLBACK Callback,
                                PVOID CallerContext, BOOLEAN InitialNotification,
                                HANDLE* NotificationHandle);
NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback,
                                     PVOID CallerContext, BOOLEAN InitialNotification,
                                     HANDLE* NotificationHandle);
NETIO_STATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family,
                                          PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                          PVOID CallerContext, BOOLEAN InitialNotification,
                                          HANDLE* NotificationHandle);
// Returns once no callback of the registration runs any more (unless called
// from inside that callback).
NETIO_STATUS CancelMibChangeNotify2(HANDLE NotificationHandle);

}  // namespace win
