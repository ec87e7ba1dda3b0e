#include "platform/winsim/net_faults.h"

#include "base/format.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/state_store.h"

namespace winsim::netfaults {
base::Error failCall(const std::string& call, int nth, win::DWORD code, int times) {
  if (nth < 1 || times < 1) return base::newError("net faults: nth and times must be at least 1");
  return updateState(net::kNetFaultsDoc, [&](nlohmann::json& doc) -> base::Error {
    doc["calls"].push_back({{"call", call}, {"countdown", nth}, {"code", code}, {"times", times}});
    return base::Error();
  });
}

base::Error reappearAfterDelete(uint64_t luid, const std::string& prefix,
                                const std::string& nextHop, int times) {
  auto slash = prefix.find('/');
  if (slash == std::string::npos || !net::IpAddr::parse(prefix.substr(0, slash)))
    return base::errorf("net faults: bad prefix %q", prefix);
  return updateState(net::kNetFaultsDoc, [&](nlohmann::json& doc) -> base::Error {
    doc["reappear"].push_back(
        {{"luid", luid}, {"prefix", prefix}, {"nextHop", nextHop}, {"times", times}});
    return base::Error();
  });
}

base::Error clearAll() {
  return updateState(net::kNetFaultsDoc, [](nlohmann::json& doc) -> base::Error {
    doc = nlohmann::json::object();
    return base::Error();
  });
}

base::Result<uint64_t> recreateInterfaceWithNewLuid(uint64_t luid) {
  uint64_t fresh = 0;
  base::Error err;
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.luid != luid) continue;
      // A fresh per-type index well past the ones handed out normally.
      uint64_t idx = ((luid >> 24) & 0xFFFFFF) + 0x1000;
      for (;;) {
        uint64_t candidate = net::makeLuid(r.type, static_cast<uint32_t>(idx));
        if (!v.byLuid(candidate)) {
          fresh = candidate;
          break;
        }
        ++idx;
      }
      r.luid = fresh;
      return 0;
    }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return base::wrap("recreate interface", base::winError(code));
  return fresh;
}

base::Result<std::string> changeNetworkGuid(uint64_t luid, const std::string& guid) {
  std::string next = guid.empty() ? net::newGuidString() : guid;
  win::GUID parsed{};
  if (!net::parseGuid(next, parsed)) return base::errorf("change network GUID: bad GUID %q", guid);
  next = net::guidString(parsed);
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs)
      if (r.luid == luid) {
        r.networkGuid = next;
        return 0;
      }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return base::wrap("change network GUID", base::winError(code));
  net::postInterfaceEvent(luid, AF_INET);
  return next;
}

}  // namespace winsim::netfaults

namespace winsim::net {

win::DWORD faultHit(std::string_view op) {
  auto doc = readState(net::kNetFaultsDoc);
  if (!doc || !doc->contains("calls")) return 0;
  bool mentioned = false;
  for (auto& c : (*doc)["calls"])
    if (c.value("call", "") == op) mentioned = true;
  if (!mentioned) return 0;
  win::DWORD code = 0;
  updateState(net::kNetFaultsDoc, [&](nlohmann::json& d) -> base::Error {
    auto& calls = d["calls"];
    for (size_t i = 0; i < calls.size(); ++i) {
      auto& c = calls[i];
      if (c.value("call", "") != op) continue;
      int countdown = c.value("countdown", 1) - 1;
      if (countdown > 0) {
        c["countdown"] = countdown;
        break;
      }
      code = c.value("code", 0u);
      int times = c.value("times", 1) - 1;
      if (times <= 0) {
        calls.erase(i);
      } else {
        c["times"] = times;
        c["countdown"] = 1;
      }
      break;
    }
    return base::Error();
  });
  return code;
}

bool routeShouldReappear(const Route& r, uint64_t luid) {
  auto doc = readState(net::kNetFaultsDoc);
  if (!doc || !doc->contains("reappear")) return false;
  bool hit = false;
  updateState(net::kNetFaultsDoc, [&](nlohmann::json& d) -> base::Error {
    auto& list = d["reappear"];
    for (size_t i = 0; i < list.size(); ++i) {
      auto& e = list[i];
      if (e.value("luid", uint64_t{0}) != luid) continue;
      std::string prefix = e.value("prefix", "");
      auto slash = prefix.find('/');
      auto dst = IpAddr::parse(prefix.substr(0, slash));
      int len = std::atoi(prefix.substr(slash + 1).c_str());
      if (!dst || len != r.dstLength || !(masked(*dst, len) == masked(r.dst, r.dstLength)))
        continue;
      std::string nh = e.value("nextHop", "");
      IpAddr gw = r.gateway.valid() ? r.gateway : IpAddr{};
      auto want = nh.empty() ? std::optional<IpAddr>() : IpAddr::parse(nh);
      bool wantZero = !want || want->isZero();
      bool gwZero = !gw.valid() || gw.isZero();
      if (wantZero != gwZero || (!wantZero && !(*want == gw))) continue;
      hit = true;
      int times = e.value("times", -1);
      if (times > 0) {
        if (--times == 0) {
          list.erase(i);
        } else {
          e["times"] = times;
        }
      }
      break;
    }
    return base::Error();
  });
  return hit;
}

}  // namespace winsim::net
