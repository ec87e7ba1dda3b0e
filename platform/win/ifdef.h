// Interface identities and kinds of the Windows API subset, under their SDK
// names.
#pragma once

#include "platform/win/windows_base.h"

namespace win {

// A locally unique interface identifier: the interface type in the top 16
// bits, a per-type index in the next 24.
union NET_LUID {
  ULONG64 Value;
  struct {
    ULONG64 Reserved : 24;
    ULONG64 NetLuidIndex : 24;
    ULONG64 IfType : 16;
  } Info;
};
using PNET_LUID = NET_LUID*;
using IF_LUID = NET_LUID;

using NET_IFINDEX = ULONG;
using PNET_IFINDEX = NET_IFINDEX*;
using IF_INDEX = NET_IFINDEX;
using NET_IFTYPE = uint16_t;
using IFTYPE = ULONG;
using NET_IF_NETWORK_GUID = GUID;
using NET_IF_COMPARTMENT_ID = ULONG;

inline constexpr NET_IFINDEX NET_IFINDEX_UNSPECIFIED = 0;
inline constexpr size_t IF_MAX_STRING_SIZE = 256;
inline constexpr size_t IF_MAX_PHYS_ADDRESS_LENGTH = 32;

// IANA interface types.
inline constexpr IFTYPE IF_TYPE_OTHER = 1;
inline constexpr IFTYPE IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr IFTYPE IF_TYPE_PPP = 23;
inline constexpr IFTYPE IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr IFTYPE IF_TYPE_PROP_VIRTUAL = 53;
inline constexpr IFTYPE IF_TYPE_IEEE80211 = 71;
inline constexpr IFTYPE IF_TYPE_TUNNEL = 131;

enum TUNNEL_TYPE : ULONG {
  TUNNEL_TYPE_NONE = 0,
  TUNNEL_TYPE_OTHER = 1,
  TUNNEL_TYPE_DIRECT = 2,
  TUNNEL_TYPE_6TO4 = 11,
  TUNNEL_TYPE_ISATAP = 13,
  TUNNEL_TYPE_TEREDO = 14,
  TUNNEL_TYPE_IPHTTPS = 15,
};

enum IF_OPER_STATUS : ULONG {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

enum NET_IF_ADMIN_STATUS : ULONG {
  NET_IF_ADMIN_STATUS_UP = 1,
  NET_IF_ADMIN_STATUS_DOWN = 2,
  NET_IF_ADMIN_STATUS_TESTING = 3,
};

enum NET_IF_MEDIA_CONNECT_STATE : ULONG {
  MediaConnectStateUnknown = 0,
  MediaConnectStateConnected = 1,
  MediaConnectStateDisconnected = 2,
};

enum NET_IF_ACCESS_TYPE : ULONG {
  NET_IF_ACCESS_LOOPBACK = 1,
  NET_IF_ACCESS_BROADCAST = 2,
  NET_IF_ACCESS_POINT_TO_POINT = 3,
  NET_IF_ACCESS_POINT_TO_MULTI_POINT = 4,
};

enum NET_IF_DIRECTION_TYPE : ULONG {
  NET_IF_DIRECTION_SENDRECEIVE = 0,
  NET_IF_DIRECTION_SENDONLY = 1,
  NET_IF_DIRECTION_RECEIVEONLY = 2,
};

enum NET_IF_CONNECTION_TYPE : ULONG {
  NET_IF_CONNECTION_DEDICATED = 1,
  NET_IF_CONNECTION_PASSIVE = 2,
  NET_IF_CONNECTION_DEMAND = 3,
};

enum NDIS_MEDIUM : ULONG {
  NdisMedium802_3 = 0,
  NdisMediumWan = 3,
  NdisMediumNative802_11 = 16,
  NdisMediumLoopback = 17,
  NdisMediumIP = 19,
};

enum NDIS_PHYSICAL_MEDIUM : ULONG {
  NdisPhysicalMediumUnspecified = 0,
  NdisPhysicalMediumWirelessLan = 1,
  NdisPhysicalMediumNative802_11 = 9,
  NdisPhysicalMedium802_3 = 14,
  NdisPhysicalMediumOther = 19,
};

}  // namespace win
