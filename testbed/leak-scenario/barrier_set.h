// Every barrier at once: the IPv4 kill switch over the physical default
// routes, the plain IPv6 default routes, the Teredo gate with durable
// ownership and the DNS barrier on every adapter, as write-ahead mutations of
// the leak-state file. Shared by the scenario tool and the leak-watch tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline::scenario {

// What the barriers target, captured before any is set.
struct barrierTargets {
  std::vector<defaultRoute> v4;
  ipv6RouteList v6;  // plain routes and the Teredo gate
  dnsRecordList dns;
};

// Fails when any barrier would have nothing to hold.
base::Result<barrierTargets> captureBarrierTargets();
leakState killSwitchRecord(const barrierTargets& t);
leakState fullBarrierRecord(const barrierTargets& t, bool withKillSwitch);

// The IPv6 and DNS barriers, each verified; what was set is kept for the
// undo, also on failure. The Teredo gate's ownership goes on disk through
// the held record before the gate closes.
struct ipv6AndDNSBarriers {
  ipv6RouteList targetsV6;
  dnsRecordList targetsDNS;
  std::string folder;
  std::shared_ptr<leakState> held;  // the record on disk
  ipv6RouteList ownedV6;
  dnsRecordList ownedDNS;

  base::Error apply();
  base::Error undo();
};

// The whole set as one create-only mutation; check runs once every barrier
// is up and verified (its error undoes them all and removes the record).
struct allBarriers {
  barrierTargets targets;
  ipv6AndDNSBarriers rest;

  explicit allBarriers(barrierTargets t, std::string folder);
  base::Error hold(const std::function<base::Error()>& check = nullptr);
  // The owner's teardown: every barrier restored, then the record removed.
  base::Error release();
  base::Error undo();
};

}  // namespace tessaline::scenario
