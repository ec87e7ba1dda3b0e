// A scripted Windows behind the plan's operation slots: what each capture
// finds, which call fails, and the order of every call. The leak-state file
// is the real one, in the test's run folder.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

namespace plantest {

using namespace tessaline;

// closes counts attempts, including those that return closeErr. An empty closeErr means the close
// succeeds.
struct fakeReservation : closable {
  int closes = 0;
  base::Error closeErr;
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
};

// The slots from ops() capture this, so the world must outlive them and stay in place. They read
// the fields at call time, so a test can change a script between two plan steps.
struct fakePlanWorld {
  std::vector<defaultRoute> v4;
  base::Error captureV4Err;
  // Captured routes another program removes before the plan's delete.
  std::vector<defaultRoute> goneV4;
  std::vector<defaultRouteV6> v6;
  std::vector<interfaceDNS> dns;
  // Shared with the plan, so a test can still read closes after the plan has dropped its pointer.
  // Repeated starts return this same object.
  std::shared_ptr<fakeReservation> reservation = std::make_shared<fakeReservation>();
  int reservationsStarted = 0;
  // A call fails while its name is here.
  std::map<std::string, base::Error> fail;
  // IPv6 acquire errors by next hop text.
  std::map<std::string, base::Error> acquireFail;
  std::vector<std::string> calls;
  std::vector<ipv6RouteList> restoredIPv6;
  std::vector<std::vector<defaultRoute>> restoredIPv4;
  std::vector<std::set<uint64_t>> planExcluded;

  // Logs the name before looking for a scripted error, so failing calls appear in the order too.
  // An empty error means carry on.
  base::Error failed(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    return it == fail.end() ? base::Error() : it->second;
  }

  nativeLeakProtectionOps ops() {
    nativeLeakProtectionOps o;
    // Fails through captureV4Err alone; an entry for it in fail has no effect.
    o.captureIPv4 = [this](interfaceLUID) -> base::Result<std::vector<defaultRoute>> {
      calls.push_back("captureIPv4");
      if (captureV4Err) return captureV4Err;
      return v4;
    };
    o.captureIPv6 = [this](interfaceLUID) -> base::Result<std::vector<defaultRouteV6>> {
      if (auto e = failed("captureIPv6")) return e;
      return v6;
    };
    o.planDNS = [this](const std::set<interfaceLUID>& excluded) -> base::Result<dnsRecordList> {
      std::set<uint64_t> raw;
      for (interfaceLUID l : excluded) raw.insert(l.value());
      planExcluded.push_back(raw);
      if (auto e = failed("planDNS")) return e;
      return dns;
    };
    o.startReservation = [this](int port) -> base::Result<closablePtr> {
      // A wrong port is refused before it is logged, so it leaves no trace in calls.
      if (port != 53) return base::newError("wrong port");
      if (auto e = failed("startReservation")) return e;
      ++reservationsStarted;
      return closablePtr(reservation);
    };
    // The log tells create from replace, but both fail under the one key "persist". Without that
    // entry the real file is written.
    o.persistLeakState = [this](const std::string& dir, bool replace, const leakState& s) {
      calls.push_back(replace ? "persist-replace" : "persist-create");
      if (auto e = fail.find("persist"); e != fail.end()) return e->second;
      return persistLeakState(dir, replace, s);
    };
    // Returns what was really deleted: for routes {a, b} with b in goneV4 the answer is {a}.
    o.applyIPv4 = [this](const std::vector<defaultRoute>& routes,
                         interfaceLUID) -> base::Result<std::vector<defaultRoute>> {
      if (auto e = failed("applyIPv4")) return e;
      std::vector<defaultRoute> deleted;
      for (const auto& r : routes)
        if (std::find(goneV4.begin(), goneV4.end(), r) == goneV4.end()) deleted.push_back(r);
      return deleted;
    };
    // Keyed by next hop, so one route of several can fail. A hop fe80::1 is logged as "acquire
    // fe80::1".
    o.acquireIPv6 = [this](nativeLeakProtectionPlan&, const defaultRouteV6& r) -> base::Error {
      calls.push_back("acquire " + r.nextHop.String());
      auto it = acquireFail.find(r.nextHop.String());
      return it == acquireFail.end() ? base::Error() : it->second;
    };
    o.verifyIPv6 = [this](interfaceLUID) { return failed("verifyIPv6"); };
    o.applyDNS = [this](const dnsRecordList& r) -> base::Result<dnsRecordList> {
      if (auto e = failed("applyDNS")) return e;
      return r;
    };
    o.verifyDNS = [this](const std::set<interfaceLUID>&, const dnsRecordList&) {
      return failed("verifyDNS");
    };
    // The list is stored before the scripted failure is consulted, so refused restores can be
    // inspected as well.
    o.restoreIPv6 = [this](const ipv6RouteList& r) {
      restoredIPv6.push_back(r);
      return failed("restoreIPv6");
    };
    o.restoreDNS = [this](const dnsRecordList&) { return failed("restoreDNS"); };
    o.restoreIPv4 = [this](const std::vector<defaultRoute>& r) {
      restoredIPv4.push_back(r);
      return failed("restoreIPv4");
    };
    // A scripted failure returns before the real clear, so the record stays on disk.
    o.clearLeakState = [this](const std::string& dir) {
      if (auto e = failed("clearLeakState")) return e;
      return clearLeakStateChecked(dir);
    };
    return o;
  }
};

}  // namespace plantest
