/*
 * Names, recognises and cleans up the program's Wintun adapters. Clean-up walks the system's
 * interface list, picks the names that look managed and asks for a lease on each: the lease first
 * matches alias, type, description and GUIDs, then opens the adapter through Wintun and requires
 * the same LUID. Only under a lease are configuration and DNS cleared and a running adapter
 * disabled through netsh, and the lease is released last. The system calls come in as replaceable
 * function sets, while two process-wide counters number the adapter names and the netsh runs.
 */
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "platform/win/exec.h"
#include "platform/win/processthreadsapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// Atomic, so concurrent callers get different numbers. Both are incremented before use, so the
// first number given out is 1; a zero counter in an adapter name would fail nonZeroHex64.
std::atomic<uint64_t> directTunNameCounter{0};
std::atomic<uint64_t> netshOperationID{0};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A non-empty, non-zero unsigned 64-bit hexadecimal number, digits only.
bool nonZeroHex64(std::string_view s) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = base::hexDigitValue(c);
    if (d < 0) return false;
    // Checked before the shift: a value above 2^60-1 already uses its top four bits, and one more
    // digit would push them out. Sixteen f digits pass, a seventeenth is refused, while leading
    // zeros cost nothing.
    if (v > (UINT64_MAX >> 4)) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v != 0;
}

std::string roundedMillis(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Half a millisecond is added before the division, so it rounds to nearest: 1499999 ns gives 1
  // ms, 1500000 ns gives 2 ms.
  int64_t ms = (ns + 500000) / 1000000;
  return base::durationString(std::chrono::milliseconds(ms));
}

base::Result<std::vector<networkInterface>> systemNetworkInterfaces() {
  // The address and DNS lists are skipped because the entries built below use none of them.
  auto buf = adapterAddresses(win::GAA_FLAG_SKIP_UNICAST | win::GAA_FLAG_SKIP_ANYCAST |
                              win::GAA_FLAG_SKIP_MULTICAST | win::GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return base::errorf("GetAdaptersAddresses: %w", buf.error());
  std::vector<networkInterface> out;
  for (auto* a = firstAdapter(*buf); a; a = a->Next) {
    networkInterface iface;
    // An adapter without IPv4 has no IPv4 index; its IPv6 index stands in.
    iface.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    iface.mtu = static_cast<int>(a->Mtu);
    if (a->FriendlyName) iface.name = base::fromUtf16(a->FriendlyName);
    // The reported length is capped at 8 bytes, the size of the Windows address array, so the copy
    // cannot run past it.
    iface.hardwareAddr.assign(a->PhysicalAddress,
                              a->PhysicalAddress + std::min<size_t>(a->PhysicalAddressLength, 8));
    if (a->OperStatus == win::IfOperStatusUp) iface.flags |= networkInterface::flagUp;
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace

listNetworkInterfacesFn listNetworkInterfaces = systemNetworkInterfaces;

base::Result<interfaceLUID> interfaceIndexToLUID(int index) {
  win::NET_LUID luid;
  luid.Value = 0;
  if (auto rc = win::ConvertInterfaceIndexToLuid(static_cast<win::NET_IFINDEX>(index), &luid))
    return base::winError(rc);
  return static_cast<interfaceLUID>(luid.Value);
}

runNetshDisableInterfaceFn runNetshDisableInterface =
    [](const base::ContextPtr& ctx,
       const std::string& name) -> std::pair<std::string, base::Error> {
  win::exec::Command cmd;
  cmd.program = "netsh";
  // One argument each: no adapter name can add or split arguments.
  cmd.args = {"interface", "set", "interface", "name=" + name, "admin=disabled"};
  cmd.hideWindow = true;
  cmd.context = ctx;
  auto [out, err] = win::exec::combinedOutput(cmd);
  return {out.combined, err};
};

managedDirectTunLeaseOps defaultManagedDirectTunLeaseOps() {
  managedDirectTunLeaseOps ops;
  ops.indexToLUID = interfaceIndexToLUID;
  // Fills only what the interface row knows. Name, both LUIDs and the second GUID stay empty here
  // and are set by acquireManagedDirectTunLeaseWith, which compares the independent sources.
  ops.interfaceRow = [](interfaceLUID luid) -> base::Result<managedDirectTunIdentity> {
    auto row = ipHelper()->ifRow(luid);
    if (!row) return row.error();
    managedDirectTunIdentity id;
    id.alias = rowAlias(*row);
    id.description = rowDescription(*row);
    id.interfaceType = row->Type;
    id.interfaceGUID = row->InterfaceGuid;
    return id;
  };
  ops.luidToGUID = interfaceGUIDOfLUID;
  ops.loadWintun = wintun::configureEmbeddedWintun;
  ops.openAdapter = [](const std::string& name) -> base::Result<openedWintunAdapter> {
    auto adapter = wintun::OpenAdapter(name);
    if (!adapter) return adapter.error();
    wintun::AdapterPtr held = *adapter;
    // The closure holds its own reference to the adapter, so the handle outlives this function
    // until the lease is released.
    return openedWintunAdapter{interfaceLUID(held->LUID()), [held] { return held->Close(); }};
  };
  return ops;
}

std::string nextDirectTunName(std::string_view base) {
  // The process ID separates running processes and the counter separates names within one. Process
  // 6700 asking first for TessalineTunnel gets TessalineTunnel-1a2c-1, the form
  // isManagedDirectTunCleanupName reads back.
  uint64_t n = ++directTunNameCounter;
  return base::sprintf("%s-%x-%x", base, static_cast<uint64_t>(win::GetCurrentProcessId()), n);
}

// The loose test: a base name, alone or followed by a dash and any text. It selects candidates and
// guards the netsh call, but proves no ownership; TessalineTunnel-old passes here and fails the
// strict clean-up test.
bool isManagedDirectTunName(std::string_view name) {
  std::string_view trimmed = base::trimSpace(name);
  std::string lower = base::toLowerASCII(trimmed);
  for (std::string_view b : managedDirectTunBaseNames) {
    if (equalFoldASCII(trimmed, b)) return true;
    if (startsWith(lower, base::toLowerASCII(b) + "-")) return true;
  }
  return false;
}

bool isManagedDirectTunCleanupName(std::string_view name) {
  std::string_view trimmed = base::trimSpace(name);
  std::string lower = base::toLowerASCII(trimmed);
  for (std::string_view b : managedDirectTunBaseNames) {
    if (equalFoldASCII(trimmed, b)) return true;
    std::string prefix = base::toLowerASCII(b) + "-";
    if (!startsWith(lower, prefix)) continue;
    // ASCII lowering keeps the length, so the prefix size measured on the lower-case text also
    // cuts the original correctly.
    std::string_view rest = trimmed.substr(prefix.size());
    size_t dash = rest.find('-');
    // A final no rather than a move to the next base name: the base names differ and contain no
    // dash, so no other one could match this prefix.
    if (dash == std::string_view::npos) return false;
    std::string_view pid = rest.substr(0, dash), counter = rest.substr(dash + 1);
    if (counter.find('-') != std::string_view::npos) return false;
    // KorvestaneApps-1a2c-3 passes; KorvestaneApps-1a2c-0 and KorvestaneApps-1a2c-3-1 do not.
    return nonZeroHex64(pid) && nonZeroHex64(counter);
  }
  return false;
}

bool isManagedDirectTunDescription(std::string_view description) {
  std::string_view d = base::trimSpace(description);
  return equalFoldASCII(d, "WireGuard Tunnel") ||
         equalFoldASCII(d, std::string(proxyEngineWintunTunnelType) + " Tunnel");
}

// The checks that need no driver, in a fixed order: the reason names the first one that failed,
// even if later ones would fail too.
proofResult validateManagedDirectTunStaticIdentity(const managedDirectTunIdentity& id) {
  if (!isManagedDirectTunCleanupName(id.name)) return {false, "name_marker_invalid"};
  // The name comes from the interface list and the alias from a later row lookup, so a rename or a
  // reused index in between shows up here.
  if (!equalFoldASCII(base::trimSpace(id.alias), base::trimSpace(id.name)))
    return {false, "alias_changed"};
  if (id.interfaceType != 53) return {false, "interface_type_not_wintun"};
  if (!isManagedDirectTunDescription(id.description))
    return {false, "device_description_not_managed"};
  // Two zero GUIDs would compare equal, so each is tested for zero before equality counts as
  // proof.
  if (isZeroGUID(id.interfaceGUID) || isZeroGUID(id.luidGUID) || !(id.interfaceGUID == id.luidGUID))
    return {false, "interface_guid_mismatch"};
  return {true, ""};
}

proofResult validateManagedDirectTunIdentity(const managedDirectTunIdentity& id) {
  proofResult r = validateManagedDirectTunStaticIdentity(id);
  if (!r.proven) return r;
  // Empty LUIDs are refused for the same reason: two missing values must not pass as a match.
  if (id.luid.empty() || id.wintunLUID.empty() || id.luid != id.wintunLUID)
    return {false, "wintun_driver_luid_mismatch"};
  return {true, ""};
}

managedDirectTunLeaseAnswer acquireManagedDirectTunLeaseWith(const networkInterface& iface,
                                                             const managedDirectTunLeaseOps& ops,
                                                             managedDirectTunLease& lease) {
  // Cleared before any check, so a refusal cannot leave an earlier adapter's LUID or release
  // function in the caller's lease.
  lease = managedDirectTunLease{};
  std::string name(base::trimSpace(iface.name));
  if (!isManagedDirectTunCleanupName(name)) return {false, "name_marker_invalid", {}};
  if (!ops.indexToLUID || !ops.interfaceRow || !ops.luidToGUID || !ops.loadWintun ||
      !ops.openAdapter)
    return {false, "interface_metadata_unavailable",
            base::newError("managed adapter lease operations are incomplete")};

  auto luid = ops.indexToLUID(iface.index);
  // A lookup that fails returns its error beside the reason, while a plain mismatch returns a
  // reason only. Clean-up relies on the difference: it reports the first as a failure and merely
  // logs the second.
  if (!luid) return {false, "interface_luid_unavailable", luid.error()};
  auto row = ops.interfaceRow(*luid);
  if (!row) return {false, "interface_metadata_unavailable", row.error()};
  auto guid = ops.luidToGUID(*luid);
  if (!guid) return {false, "interface_guid_unavailable", guid.error()};
  if (isZeroGUID(*guid))
    return {false, "interface_guid_unavailable",
            base::newError("Windows returned an empty interface GUID")};

  managedDirectTunIdentity id = *row;
  id.name = name;
  id.luid = *luid;
  id.wintunLUID = interfaceLUID();
  id.luidGUID = *guid;
  // Run before Wintun is loaded, so an adapter that fails on its metadata never causes a driver
  // load or an open.
  if (auto proof = validateManagedDirectTunStaticIdentity(id); !proof.proven)
    return {false, proof.reason, {}};

  if (auto err = ops.loadWintun()) return {false, "wintun_driver_unavailable", err};
  auto adapter = ops.openAdapter(name);
  // The open error is dropped on purpose of the answer's meaning: an adapter Wintun will not open
  // counts as not owned, not as a failed clean-up.
  if (!adapter) return {false, "wintun_driver_did_not_open_adapter", {}};

  id.wintunLUID = adapter->luid;
  if (auto proof = validateManagedDirectTunIdentity(id); !proof.proven) {
    // The handle is open but no lease will carry it, so it has to be closed here or it would leak.
    // A close failure travels with the mismatch reason.
    base::Error closeErr = adapter->close ? adapter->close() : base::Error();
    return {false, proof.reason, closeErr};
  }
  lease.name = name;
  lease.luid = id.luid;
  lease.up = iface.up();
  lease.description = id.description;
  lease.interfaceGUID = id.interfaceGUID;
  // A missing close becomes a no-op, so the holder of a granted lease can call release without
  // testing it. The caller owns that call.
  lease.release = adapter->close ? adapter->close : [] { return base::Error(); };
  return {true, "", {}};
}

managedDirectTunLeaseAnswer acquireManagedDirectTunLease(const networkInterface& iface,
                                                         managedDirectTunLease& lease) {
  return acquireManagedDirectTunLeaseWith(iface, defaultManagedDirectTunLeaseOps(), lease);
}

// True needs a list that was read and lacks the name. If the list cannot be had the answer is
// false, so a failed lookup never passes for absence.
bool managedNetworkInterfaceConfirmedAbsent(const std::string& name) {
  if (!listNetworkInterfaces) return false;
  auto list = listNetworkInterfaces();
  if (!list) return false;
  std::string_view wanted = base::trimSpace(name);
  for (const auto& iface : *list)
    if (equalFoldASCII(base::trimSpace(iface.name), wanted)) return false;
  return true;
}

base::Error disableManagedDirectTunInterfaceContext(const base::ContextPtr& ctx,
                                                    const std::string& name) {
  // Any other name is left alone and reported as success, without starting netsh.
  if (!isManagedDirectTunName(name)) return {};
  uint64_t id = ++netshOperationID;
  auto start = std::chrono::steady_clock::now();
  diagnosticLogf(
      "helper process started; operation_id=%d purpose=disable_stale_adapter executable=netsh "
      "interface=%q hidden=true",
      id, name);
  // This error stands when no netsh operation is installed, so an empty hook ends as a failure
  // rather than a silent success.
  std::pair<std::string, base::Error> run{
      {}, base::newError("netsh interface operation is unavailable")};
  if (runNetshDisableInterface) run = runNetshDisableInterface(ctx, name);
  auto& [output, err] = run;
  if (!err) {
    diagnosticLogf(
        "helper process finished; operation_id=%d purpose=disable_stale_adapter duration=%s "
        "name=%s",
        id, roundedMillis(start), name);
    return {};
  }
  // Cancellation is looked at first: its error replaces whatever the interrupted netsh reported,
  // and the interface list is not consulted.
  if (ctx && ctx->done()) {
    err = ctx->err();
  } else if (managedNetworkInterfaceConfirmedAbsent(name)) {
    diagnosticLogf(
        "helper process found adapter already absent; operation_id=%d "
        "purpose=disable_stale_adapter duration=%s name=%s",
        id, roundedMillis(start), name);
    // An adapter that vanished before or during the call needs no disabling, so netsh's failure is
    // dropped.
    return {};
  }
  std::string trimmed(base::trimSpace(output));
  diagnosticLogf(
      "helper process failed; operation_id=%d purpose=disable_stale_adapter duration=%s name=%s "
      "error=%v output=%s",
      id, roundedMillis(start), name, err, trimmed);
  return base::errorf("не удалось отключить VPN-адаптер %q: %w (%s)", name, err, trimmed);
}

base::Error cleanupStaleDirectTunInterfacesWith(const base::ContextPtr& ctx,
                                                const staleDirectTunCleanupOps& ops) {
  if (!ops.listInterfaces || !ops.acquireLease || !ops.deconfigure || !ops.clearDNS || !ops.disable)
    return base::newError("stale tunnel adapter cleanup operations are incomplete");
  auto list = ops.listInterfaces();
  if (!list) {
    diagnosticLogf("stale tunnel adapter scan failed: %v", list.error());
    return list.error();
  }
  // Errors are gathered instead of returned at once, so trouble with one adapter does not keep the
  // others from being cleaned.
  std::vector<base::Error> errs;
  int candidates = 0, confirmed = 0, rejected = 0, disabled = 0, inactive = 0;
  for (const auto& iface : *list) {
    if (ctx && ctx->done()) {
      errs.push_back(base::errorf("истекло время очистки прежних VPN-адаптеров: %w", ctx->err()));
      // Cancellation is seen between adapters, never halfway through one, so a lease already taken
      // is still released. Errors gathered so far and the closing summary are kept.
      break;
    }
    if (!isManagedDirectTunName(iface.name)) continue;
    ++candidates;
    managedDirectTunLease lease;
    managedDirectTunLeaseAnswer answer = ops.acquireLease(iface, lease);
    if (!answer.owned) {
      diagnosticLogf(
          "stale tunnel adapter left untouched; interface=%q index=%d reason=%s "
          "metadata_error=%v ownership=unconfirmed",
          iface.name, iface.index, answer.reason,
          answer.err ? answer.err.message() : std::string("<nil>"));
      ++rejected;
      if (answer.err)
        errs.push_back(base::errorf("cannot verify stale VPN adapter %q ownership: %w", iface.name,
                                    answer.err));
      // Without a lease nothing on the adapter is changed, however well its name fits.
      continue;
    }
    diagnosticLogf(
        "stale tunnel adapter ownership confirmed; interface=%q index=%d luid=%d description=%q "
        "interface_guid=%s driver=wintun",
        iface.name, iface.index, lease.luid, lease.description,
        guidText(lease.interfaceGUID, true));
    ++confirmed;
    // Each step runs even if the one before it failed. They address the adapter by the proven LUID
    // and come before the disable, which goes by name. The two DNS calls cover IPv4 (2) and IPv6
    // (23).
    if (auto err = ops.deconfigure(lease.luid)) errs.push_back(err);
    if (auto err = ops.clearDNS(lease.luid, 2)) errs.push_back(err);
    if (auto err = ops.clearDNS(lease.luid, 23)) errs.push_back(err);
    // The state is the one from the interface list taken at the start. An adapter that was down
    // then is counted as inactive and costs no netsh run.
    if (lease.up) {
      if (auto err = ops.disable(ctx, iface.name)) {
        errs.push_back(err);
      } else {
        ++disabled;
      }
    } else {
      ++inactive;
    }
    // Last, so the Wintun handle stays open through all the steps above, and reached whether or
    // not they failed. A lease source may leave the function empty.
    if (lease.release) {
      if (auto err = lease.release())
        errs.push_back(
            base::errorf("release stale VPN adapter %q ownership handle: %w", iface.name, err));
    }
  }
  if (candidates > 0)
    diagnosticLogf(
        "stale tunnel adapter cleanup finished; candidates=%d ownership_confirmed=%d "
        "ownership_rejected=%d disabled=%d already_inactive=%d console_windows=0",
        candidates, confirmed, rejected, disabled, inactive);
  return base::join(errs);
}

staleDirectTunCleanupOps defaultStaleDirectTunCleanupOps() {
  staleDirectTunCleanupOps ops;
  ops.listInterfaces = [] {
    // The process-wide hook is read when the scan runs, not when this set is built, so a later
    // replacement takes effect; an emptied hook gives an error instead of a call through nothing.
    if (!listNetworkInterfaces)
      return base::Result<std::vector<networkInterface>>(
          base::newError("network interface list is unavailable"));
    return listNetworkInterfaces();
  };
  ops.acquireLease = [](const networkInterface& iface, managedDirectTunLease& lease) {
    return acquireManagedDirectTunLease(iface, lease);
  };
  ops.deconfigure = [](interfaceLUID luid) { return deconfigureInterfaceChecked(luid); };
  ops.clearDNS = [](interfaceLUID luid, int family) { return clearInterfaceDNS(luid, family); };
  ops.disable = [](const base::ContextPtr& ctx, const std::string& name) {
    return disableManagedDirectTunInterfaceContext(ctx, name);
  };
  return ops;
}

base::Error cleanupStaleDirectTunInterfacesContext(const base::ContextPtr& ctx) {
  return cleanupStaleDirectTunInterfacesWith(ctx, defaultStaleDirectTunCleanupOps());
}

}  // namespace tessaline
