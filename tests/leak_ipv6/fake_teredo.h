// Windows as the Teredo gate sees it: interfaces by LUID with their GUID,
// kind and DisableDefaultRoutes flag, behind the gate's operation slots. A
// hook runs at the start of every call (name, 1-based count of that name) and
// may change the interfaces or fail the call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/netconfig/fake_network.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"

namespace v6test {

struct fakeTeredoInterface {
  uint32_t guid = 9;
  bool teredo = true;
  bool closed = false;
};

class fakeTeredo {
 public:
  fakeTeredo() { ifs[10] = fakeTeredoInterface{}; }

  std::map<uint64_t, fakeTeredoInterface> ifs;
  std::function<base::Error(const std::string& call, int n)> hook;
  // A write that fails still takes effect (the converged cases).
  bool applyFailedWrite = false;
  // A write that succeeds leaves the flag as it was.
  bool ignoreWrite = false;
  std::map<std::string, int> counts;
  int writes = 0;

  void recreate(uint64_t from, uint64_t to) {
    ifs[to] = ifs[from];
    ifs.erase(from);
  }
  bool closed(uint64_t luid) const { return ifs.count(luid) && ifs.at(luid).closed; }

  tessaline::teredoDefaultRouteGateOps ops() {
    using namespace tessaline;
    teredoDefaultRouteGateOps o;
    o.ifRow = [this](interfaceLUID luid) -> base::Result<win::MIB_IF_ROW2> {
      if (auto e = enter("ifRow")) return e;
      auto it = ifs.find(luid.value());
      if (it == ifs.end()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      win::MIB_IF_ROW2 row{};
      row.InterfaceLuid = luid.net();
      row.InterfaceGuid = nctest::guidN(it->second.guid);
      row.Type = it->second.teredo ? 131 : win::IF_TYPE_ETHERNET_CSMACD;
      row.TunnelType = static_cast<win::TUNNEL_TYPE>(it->second.teredo ? 14 : 0);
      return row;
    };
    o.ipInterface = [this](interfaceLUID luid) -> base::Result<win::MIB_IPINTERFACE_ROW> {
      if (auto e = enter("ipInterface")) return e;
      auto it = ifs.find(luid.value());
      if (it == ifs.end()) return base::winError(win::ERROR_NOT_FOUND);
      win::MIB_IPINTERFACE_ROW row{};
      row.Family = familyIPv6;
      row.InterfaceLuid = luid.net();
      row.Connected = 1;
      row.Metric = 50;
      row.DisableDefaultRoutes = it->second.closed;
      return row;
    };
    o.setIPInterface = [this](win::MIB_IPINTERFACE_ROW& row) -> base::Error {
      ++writes;
      base::Error e = enter("setIPInterface");
      auto it = ifs.find(row.InterfaceLuid.Value);
      if (e && !applyFailedWrite) return e;
      if (it == ifs.end()) return e ? e : base::winError(win::ERROR_NOT_FOUND);
      if (!ignoreWrite) it->second.closed = row.DisableDefaultRoutes != 0;
      return e;
    };
    o.luidFromGUID = [this](const win::GUID& g) -> base::Result<interfaceLUID> {
      if (auto e = enter("luidFromGUID")) return e;
      for (const auto& [luid, i] : ifs)
        if (nctest::guidN(i.guid) == g) return interfaceLUID(luid);
      return base::winError(win::ERROR_NOT_FOUND);
    };
    return o;
  }

 private:
  base::Error enter(const std::string& name) {
    int n = ++counts[name];
    return hook ? hook(name, n) : base::Error();
  }
};

// Promotion and demotion that count and can be told to fail or to change
// Windows meanwhile.
struct fakeDurability {
  bool present = true, demotable = true;
  bool changed = true;  // what promote reports
  base::Error promoteErr, demoteErr;
  std::function<void(int n)> onPromote;
  std::vector<uint64_t> promoted, demoted;  // the LUIDs each was called with

  tessaline::teredoBarrierDurabilityOps ops() {
    using namespace tessaline;
    teredoBarrierDurabilityOps o;
    if (!present) return o;
    o.promote = [this](const defaultRouteV6& r) -> base::Result<bool> {
      promoted.push_back(r.luid.value());
      if (onPromote) onPromote(static_cast<int>(promoted.size()));
      if (promoteErr) return promoteErr;
      return changed;
    };
    if (demotable)
      o.demote = [this](const defaultRouteV6& r) -> base::Error {
        demoted.push_back(r.luid.value());
        return demoteErr;
      };
    return o;
  }
};

}  // namespace v6test
