// The host's netsh: "interface set interface name=<alias> admin=disabled|enabled",
// the one form the program runs, sets the link down or up (Teredo: disconnects
// or connects it).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/winpath.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/sim_commands.h"

namespace winsim::net {
namespace {

bool keyword(const std::string& arg, const char* word) {
  return base::winpath::equalFold(arg, word);
}

// "key=value" with the key matched without case.
bool option(const std::string& arg, const char* key, std::string& value) {
  std::string k = std::string(key) + "=";
  if (arg.size() < k.size() || !base::winpath::hasPrefixFold(arg, k)) return false;
  value = arg.substr(k.size());
  return true;
}

SimulatedRun netsh(const std::vector<std::string>& args, const base::ContextPtr& ctx) {
  crashpoint::Scope crash("netsh", crashpoint::argsSummary(args), ctx);
  if (crash.cancelled()) return {"", 1};
  std::string name, admin;
  bool shape = args.size() == 5 && keyword(args[0], "interface") && keyword(args[1], "set") &&
               keyword(args[2], "interface") && option(args[3], "name", name) &&
               option(args[4], "admin", admin);
  if (!shape)
    return {"The following command was not found: " +
                [&] {
                  std::string all;
                  for (auto& a : args) all += (all.empty() ? "" : " ") + a;
                  return all;
                }() +
                ".\r\n",
            1};
  bool disable = keyword(admin, "disabled") || keyword(admin, "disable");
  bool enable = keyword(admin, "enabled") || keyword(admin, "enable");
  if (!disable && !enable) return {"The parameter is incorrect.\r\n", 1};
  if (base::Error e = namespaceCheck()) return {e.message() + "\r\n", 1};
  bool found = false;
  int linkErr = 0;
  uint64_t teredoLuid = 0;
  win::DWORD code = changeView([&](View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (!base::winpath::equalFold(r.alias, name)) continue;
      found = true;
      if (r.isVirtual) {
        r.connected = enable;
      } else if (r.teredoLink) {
        // Teredo disconnects in host state and loses its default route now.
        r.connected = enable;
        teredoLuid = r.luid;
        return syncTeredoRoute(r, v);
      } else {
        linkErr = nlSetLinkUp(static_cast<int>(r.ifindex), enable);
      }
      return 0;
    }
    return 0;
  });
  if (code) return {base::sprintf("netsh: the host refused the change (%d).\r\n", code), 1};
  if (!found) return {"The interface name is not registered with the router.\r\n", 1};
  if (linkErr) return {base::sprintf("netsh: %s\r\n", std::strerror(linkErr)), 1};
  if (teredoLuid) postInterfaceEvent(teredoLuid, AF_INET6);
  return {"", 0};
}

struct Registrar {
  Registrar() { registerSimulatedCommand("netsh", netsh); }
};
const Registrar registrar;

}  // namespace

// Referenced from the host records, so that every program using the network
// calls also carries netsh.
void netshLinked() {}

}  // namespace winsim::net
