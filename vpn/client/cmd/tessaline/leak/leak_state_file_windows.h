// The leak-state file "leakstate.json" of the run folder: its only writer,
// its removal, the guard's whole-record replacement, the in-memory readers
// of its route lists, and the guarded read the crash recovery makes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

inline constexpr std::string_view leakStateFile = "leakstate.json";
// The most an elevated reader takes from the user-writable file.
inline constexpr size_t leakStateReadLimit = size_t{1} << 20;

// The create-only refusal, a plain error.
extern const base::Error errLeakStatePending;

std::string leakStatePath(std::string_view runFolder);

// Writes through a flushed temporary file moved into place with
// write-through. Replace mode replaces what is there; create-only refuses
// whenever the file exists, an empty state included. An empty state writes
// nothing. Links in place of the folder, the target or the temporary file are
// refused.
base::Error persistLeakState(std::string_view runFolder, bool replace, const leakState& state);

// A missing file counts as deleted.
base::Error clearLeakStateChecked(std::string_view runFolder);

// A replace-mode record of IPv6 and DNS ownership only; nothing when both
// lists are empty.
base::Error replaceScopedLeakState(std::string_view runFolder,
                                   const std::vector<defaultRouteV6>& ipv6Routes,
                                   const std::vector<interfaceDNS>& dnsRecords);

std::vector<defaultRoute> leakStateIPv4Gateways(const leakState& state);
std::vector<defaultRouteV6> leakStateIPv6Gateways(const leakState& state);

// The file's bytes for an elevated reader: nullopt when there is no file; an
// error for a link in place of the folder or the file, for anything but a
// plain file, and for a file above leakStateReadLimit.
base::Result<std::optional<std::string>> readLeakStateFile(std::string_view runFolder);

}  // namespace tessaline
