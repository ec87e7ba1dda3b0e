// Delays, world actions and effect faults at the host's crash points, and the
// hidden name servers of GetAdaptersAddresses; kept in the "net-faults"
// document beside the call failures.
#include <linux/rtnetlink.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "platform/winsim/call_faults.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/state_store.h"

namespace winsim::netfaults {
namespace {

constexpr const char* kDoc = net::kNetFaultsDoc;
constexpr auto kPoll = std::chrono::milliseconds(2);

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

base::Error append(const char* list, nlohmann::json entry) {
  return updateState(kDoc, [&](nlohmann::json& doc) -> base::Error {
    doc[list].push_back(std::move(entry));
    return base::Error();
  });
}

}  // namespace

base::Error delayCall(const Delay& d) {
  if (d.call.empty() || d.nth < 1) return base::newError("delay: a call and nth >= 1 are needed");
  if (d.duration.count() < 0 || d.limit.count() <= 0)
    return base::newError("delay: duration and limit must not be negative");
  if ((d.duration.count() == 0 || !d.release.empty()) && !validName(d.release))
    return base::errorf("delay: release name %q is not letters, digits, '-' or '_'", d.release);
  return append("delays", {{"call", d.call},
                           {"countdown", d.nth},
                           {"durationMs", d.duration.count()},
                           {"release", d.release},
                           {"ignoreContext", d.ignoreContext},
                           {"limitMs", d.limit.count()}});
}

base::Error releaseDelay(const std::string& release) {
  if (!validName(release)) return base::errorf("release delay: bad name %q", release);
  return updateState(kDoc, [&](nlohmann::json& doc) -> base::Error {
    auto& released = doc["released"];
    if (!released.is_object()) released = nlohmann::json::object();
    released[release] = true;
    return base::Error();
  });
}

base::Result<bool> waitDelayEntered(const std::string& release, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto doc = readState(kDoc);
    if (!doc) return doc.error();
    if (doc->contains("entered") && (*doc)["entered"].value(release, 0) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

base::Error worldActionAt(const WorldAction& a) {
  if (a.call.empty() || a.nth < 1)
    return base::newError("world action: a call and nth >= 1 are needed");
  if (a.change == WorldChange::readdRoute) {
    auto slash = a.prefix.find('/');
    if (slash == std::string::npos || !net::IpAddr::parse(a.prefix.substr(0, slash)))
      return base::errorf("world action: bad prefix %q", a.prefix);
  }
  return append("world", {{"call", a.call},
                          {"countdown", a.nth},
                          {"afterCall", a.afterCall},
                          {"change", static_cast<int>(a.change)},
                          {"luid", a.luid},
                          {"prefix", a.prefix},
                          {"nextHop", a.nextHop},
                          {"metric", a.metric}});
}

base::Error setIpInterfaceEntryFault(EffectFault fault, int nth, win::DWORD code) {
  if (nth < 1) return base::newError("SetIpInterfaceEntry fault: nth must be at least 1");
  if (fault == EffectFault::failAfterEffect && code == 0)
    return base::newError("SetIpInterfaceEntry fault: failing needs a code");
  return append("effects", {{"call", "SetIpInterfaceEntry"},
                            {"countdown", nth},
                            {"fault", static_cast<int>(fault)},
                            {"code", code}});
}

base::Error hideDnsServers(uint64_t luid, int family) {
  int f = net::normFamily(static_cast<unsigned>(family));
  if (f != AF_INET && f != AF_INET6)
    return base::errorf("hide name servers: family %d is neither IPv4 nor IPv6", family);
  return append("hiddenDns", {{"luid", luid}, {"family", f}});
}

}  // namespace winsim::netfaults

namespace winsim::callfaults {
namespace {

using netfaults::Delay;
using netfaults::WorldAction;

constexpr const char* kDoc = net::kNetFaultsDoc;
constexpr const char* kLists[] = {"delays", "world", "effects"};
constexpr auto kPoll = std::chrono::milliseconds(2);

bool mentions(const nlohmann::json& doc, std::string_view call) {
  for (const char* list : kLists) {
    auto it = doc.find(list);
    if (it == doc.end()) continue;
    for (const auto& e : *it)
      if (e.value("call", "") == call) return true;
  }
  return false;
}

// Counts this call on every entry of the list that names it; the entries that
// fall due leave the list and come back in due.
void countDown(nlohmann::json& doc, const char* list, std::string_view call,
               std::vector<nlohmann::json>& due) {
  auto it = doc.find(list);
  if (it == doc.end()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& e : *it) {
    if (e.value("call", "") == call) {
      int left = e.value("countdown", 1) - 1;
      if (left <= 0) {
        due.push_back(e);
        continue;
      }
      e["countdown"] = left;
    }
    kept.push_back(e);
  }
  *it = std::move(kept);
}

WorldAction actionOf(const nlohmann::json& e) {
  WorldAction a;
  a.call = e.value("call", "");
  a.afterCall = e.value("afterCall", false);
  a.change = static_cast<netfaults::WorldChange>(e.value("change", 0));
  a.luid = e.value("luid", uint64_t{0});
  a.prefix = e.value("prefix", "");
  a.nextHop = e.value("nextHop", "");
  a.metric = e.value("metric", 0u);
  return a;
}

bool released(const std::string& name) {
  auto doc = readState(kDoc);
  return doc && doc->contains("released") && (*doc)["released"].value(name, false);
}

void noteEntered(const std::string& name) {
  updateState(kDoc, [&](nlohmann::json& doc) -> base::Error {
    auto& entered = doc["entered"];
    if (!entered.is_object()) entered = nlohmann::json::object();
    entered[name] = entered.value(name, 0) + 1;
    return base::Error();
  });
}

// True when the delay ended because the context did.
bool hold(const nlohmann::json& e, const base::ContextPtr& ctx) {
  auto now = std::chrono::steady_clock::now();
  auto fixed = std::chrono::milliseconds(e.value("durationMs", int64_t{0}));
  auto limit = std::chrono::milliseconds(e.value("limitMs", int64_t{60000}));
  auto deadline = now + (fixed.count() > 0 ? fixed : limit);
  std::string name = e.value("release", "");
  bool honour = ctx && !e.value("ignoreContext", false);
  if (!name.empty()) noteEntered(name);
  for (;;) {
    if (honour && ctx->done()) return true;
    if (fixed.count() == 0 && released(name)) return false;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      if (fixed.count() == 0)
        std::fprintf(stderr, "winsim: delay %s of %s was never released; going on\n", name.c_str(),
                     e.value("call", "").c_str());
      return false;
    }
    auto step = fixed.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                  : std::chrono::nanoseconds(kPoll);
    if (honour) {
      ctx->waitFor(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
}

win::DWORD removeInterface(uint64_t luid) {
  net::View v;
  if (win::DWORD e = net::loadView(v)) return e;
  const net::IfRecord* rec = v.byLuid(luid);
  if (!rec || rec->isVirtual) return win::ERROR_NOT_FOUND;
  return net::errnoToWin(net::nlDelLink(static_cast<int>(rec->ifindex)));
}

win::DWORD readdRoute(const WorldAction& a) {
  net::View v;
  if (win::DWORD e = net::loadView(v)) return e;
  const net::IfRecord* rec = v.byLuid(a.luid);
  if (!rec || rec->isVirtual) return win::ERROR_NOT_FOUND;
  auto slash = a.prefix.find('/');
  auto dst = net::IpAddr::parse(a.prefix.substr(0, slash));
  if (!dst) return win::ERROR_INVALID_PARAMETER;
  net::Route r;
  r.dstLength = std::atoi(a.prefix.substr(slash + 1).c_str());
  r.dst = net::masked(*dst, r.dstLength);
  if (auto gw = net::IpAddr::parse(a.nextHop); gw && !gw->isZero()) r.gateway = *gw;
  r.oif = static_cast<int>(rec->ifindex);
  r.priority = a.metric + net::interfaceMetric(*rec, dst->family);
  r.protocol = RTPROT_STATIC;
  int e = net::nlAddRoute(r);
  return e == EEXIST ? 0 : net::errnoToWin(e);
}

}  // namespace

void runWorldAction(const WorldAction& a) {
  base::Error err;
  switch (a.change) {
    case netfaults::WorldChange::recreateInterface:
      if (auto r = netfaults::recreateInterfaceWithNewLuid(a.luid); !r) err = r.error();
      break;
    case netfaults::WorldChange::changeNetwork:
      if (auto r = netfaults::changeNetworkGuid(a.luid); !r) err = r.error();
      break;
    case netfaults::WorldChange::removeInterface:
      if (win::DWORD c = removeInterface(a.luid)) err = base::winError(c);
      break;
    case netfaults::WorldChange::readdRoute:
      if (win::DWORD c = readdRoute(a)) err = base::winError(c);
      break;
  }
  if (err)
    std::fprintf(stderr, "winsim: world action at %s failed: %s\n", a.call.c_str(),
                 err.message().c_str());
}

std::unique_ptr<crashpoint::Armed> start(std::string_view call, const base::ContextPtr& ctx,
                                         bool& cancelled) {
  cancelled = false;
  auto doc = readState(kDoc);
  if (!doc || !mentions(*doc, call)) return nullptr;
  std::vector<nlohmann::json> delays, world, effects;
  base::Error err = updateState(kDoc, [&](nlohmann::json& d) -> base::Error {
    countDown(d, "delays", call, delays);
    countDown(d, "world", call, world);
    countDown(d, "effects", call, effects);
    return base::Error();
  });
  if (err) return nullptr;
  auto armed = std::make_unique<crashpoint::Armed>();
  for (const auto& e : world) {
    WorldAction a = actionOf(e);
    if (a.afterCall) {
      armed->after.push_back(std::move(a));
    } else {
      runWorldAction(a);
    }
  }
  for (const auto& e : delays)
    if (hold(e, ctx)) cancelled = true;
  for (const auto& e : effects) {
    armed->effect = static_cast<netfaults::EffectFault>(e.value("fault", 0));
    armed->effectCode = e.value("code", 0u);
  }
  return armed;
}

void finish(const crashpoint::Armed& armed) {
  for (const auto& a : armed.after) runWorldAction(a);
}

}  // namespace winsim::callfaults

namespace winsim::net {

bool dnsServersHidden(uint64_t luid, int family) {
  auto doc = readState("net-faults");
  if (!doc || !doc->contains("hiddenDns")) return false;
  for (const auto& e : (*doc)["hiddenDns"])
    if (e.value("luid", uint64_t{0}) == luid && e.value("family", 0) == family) return true;
  return false;
}

}  // namespace winsim::net
