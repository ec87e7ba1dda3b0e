// The registry side of the network records: the adapter connection and PnP
// enumeration keys and the Tcpip/Tcpip6 interface keys, kept in step with
// the host's interface records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/registry_admin.h"

namespace winsim::net::registry {

// Writes PnPInstanceId under the connection key of the interface GUID and
// Service/ClassGUID under the enumeration key of the instance (when given),
// and the interface's name server values.
base::Error writeAdapter(const IfRecord& rec, const std::string& pnpInstanceId,
                         const std::string& service, const std::string& classGuid);
// NameServer, SearchList and DhcpNameServer of the Tcpip and Tcpip6 keys;
// a fault point named is asked before each value is written.
base::Error writeNameServers(const IfRecord& rec, std::string_view faultPoint = {});

// Those values as they stand, to be put back after a failed change.
struct NameServerValues {
  std::string key, name;
  std::optional<RegistryValue> value;  // nullopt: the value did not exist
};
base::Result<std::vector<NameServerValues>> saveNameServers(const IfRecord& rec);
base::Error restoreNameServers(const std::vector<NameServerValues>& saved);
// DhcpNameServer of the family's interface key alone.
base::Error writeDhcpNameServers(const IfRecord& rec, int family);
// The static NameServer servers of the registry for the interface and family,
// when the registry holds the value (it may have been written directly).
std::optional<std::vector<std::string>> readNameServers(const IfRecord& rec, int family);

}  // namespace winsim::net::registry
